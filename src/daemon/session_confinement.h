// What a session process may do: the confinement it puts itself in right
// after the fork, before it reads a byte from its client. A session talks to
// a stranger before any authentication; whatever that stranger makes of it,
// it can do no more than its dialogue does.
//
// - No new privileges (set once in the daemon, inherited by every fork).
// - A system call filter, a classic BPF program built once by the daemon:
//   on x86-64 only (no x32 or i386 calls), the calls of the dialogue, of
//   the reward read and of the end of the connection, openat read-only,
//   writes and shutdown on its connection alone. Every other call fails
//   with EPERM and is noted: the session's log line says it ran into its
//   confinement.
// - Limits: no process, no byte written to a file, a few descriptors, no
//   core, two seconds of CPU and a small address space.
// - No capability: whatever the daemon holds, the session gives up.
#pragma once

#include <linux/filter.h>
#include <sys/resource.h>

// Builds with sanitizers: their runtimes map memory, read their own maps
// and write their reports to standard error, and reserve terabytes of
// address space. The filter allows them that much more, without any
// executable mapping, and the address space is left unbounded.
#if defined(__SANITIZE_ADDRESS__)
#define GUICHET_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define GUICHET_SANITIZED 1
#endif
#endif
#ifndef GUICHET_SANITIZED
#define GUICHET_SANITIZED 0
#endif

inline constexpr int confinement_filter_capacity = 96;
struct confinement_filter {
    sock_filter code[confinement_filter_capacity] = {};
    unsigned short length = 0;
};

void build_confinement_filter(confinement_filter& filter);

// A limit of every session: soft and hard alike, but for the CPU time,
// whose soft limit sends SIGXCPU and whose hard one a second later SIGKILL.
struct session_limit {
    int resource;
    rlim_t soft;
    rlim_t hard;
};
inline constexpr rlim_t session_cpu_seconds = 2;
inline constexpr rlim_t session_descriptors = 8;
inline constexpr rlim_t session_address_space = rlim_t{16} << 20U;
inline constexpr session_limit session_limits[] = {
    {RLIMIT_NPROC, 0, 0},
    {RLIMIT_FSIZE, 0, 0},
    {RLIMIT_NOFILE, session_descriptors, session_descriptors},
    {RLIMIT_CPU, session_cpu_seconds, session_cpu_seconds + 1},
#if !GUICHET_SANITIZED
    {RLIMIT_AS, session_address_space, session_address_space},
#endif
};

// What the daemon prepares once for all its sessions: the filter, and the
// limits as the daemon may lower them (never above its own hard limits,
// which an unprivileged process cannot raise).
struct session_confinement {
    confinement_filter filter;
    rlimit limits[sizeof session_limits / sizeof session_limits[0]] = {};
    // Whether the daemon holds capabilities (root's, or the one the unit
    // gives it for the penalty box's filter), which each session gives up.
    bool drops_capabilities = false;
};

// In the daemon, once, before it forks anything. Sets what every session
// then inherits instead of setting it itself: no new privileges (which
// also lets an unprivileged process install a filter), no core, and the
// handler that turns a refused call into EPERM. Returns 0, or the errno of
// the step that failed.
int prepare_confined_sessions(session_confinement& confinement);

// In a process forked from that daemon: no capability, the limits, then
// the filter. From
// then on it may only do what the filter allows. Returns 0, or the errno of
// the step that failed: the process must then end without serving.
int confine_session(const session_confinement& confinement);

// Confines a process forked for the purpose, which then ends: 0 when it
// could be confined, or the errno of the step that failed.
int try_confinement(const session_confinement& confinement);

// Whether this process has had a call refused since it was confined.
bool ran_into_confinement();
