#include "session_confinement.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <iterator>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

// What the filter looks at in a call's arguments, besides its number.
enum class argument_rule : std::uint8_t {
    any,
    // The first argument is the connection's descriptor (standard output):
    // a session never shuts down the socket of the journal it shares with
    // the daemon.
    connection_only,
    // The same, and standard error where the sanitizers write their
    // reports: otherwise a session writes nothing to the daemon's log.
    output_only,
    // The flags (third argument of openat) open for reading alone: no
    // writing, creating, truncating or appending.
    read_only,
    // The protection (third argument of mmap and mprotect) has no PROT_EXEC.
    never_executable,
};

struct allowed_call {
    int number;
    argument_rule rule;
};

using enum argument_rule;

// The calls a session makes under glibc, the most frequent first: the
// filter compares them in this order.
constexpr allowed_call allowed_calls[] = {
    // The dialogue and the end of the connection.
    {__NR_read, any},
    {__NR_write, output_only},
    {__NR_poll, any},
    {__NR_shutdown, connection_only},
    // The reward: opened, looked at, read and closed.
    {__NR_openat, read_only},
    {__NR_newfstatat, any},
    {__NR_close, any},
    // The deadline, lifted once the verdict is given.
    {__NR_alarm, any},
    {__NR_exit_group, any},
    {__NR_exit, any},
    // The return from the handler of a refused call, and the kernel's own
    // restart of a call a signal interrupted.
    {__NR_rt_sigreturn, any},
    {__NR_restart_syscall, any},
    // Where the clock cannot be read from the vDSO, the C library asks the
    // kernel.
    {__NR_clock_gettime, any},
    {__NR_gettimeofday, any},
    {__NR_time, any},
#if GUICHET_SANITIZED
    // What the sanitizers' runtimes do in a session (its alternate signal
    // stack looked at on the way out), and what their reports need: memory
    // that is never executable, the process's own maps and names, and
    // standard error (see output_only).
    {__NR_sigaltstack, any},
    {__NR_mmap, never_executable},
    {__NR_mprotect, never_executable},
    {__NR_munmap, any},
    {__NR_madvise, any},
    {__NR_getpid, any},
    {__NR_gettid, any},
    {__NR_sched_yield, any},
    {__NR_futex, any},
    {__NR_readlink, any},
    {__NR_pread64, any},
    {__NR_lseek, any},
#endif
};

constexpr unsigned refuse = SECCOMP_RET_TRAP;
// The si_code of the SIGSYS that the filter sends (SYS_SECCOMP in the
// kernel's headers; the C library's do not name it).
constexpr int filter_signal_code = 1;
constexpr unsigned allow = SECCOMP_RET_ALLOW;
constexpr unsigned x32_call_bit = 0x40000000U;
constexpr unsigned connection_descriptor = STDOUT_FILENO;
constexpr unsigned refused_open_flags =
    O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY);

// Where the filter reads in the kernel's description of a call: the low
// half of a 64-bit argument on this little-endian machine, which is all
// of an int or unsigned int argument.
constexpr unsigned number_offset = offsetof(seccomp_data, nr);
constexpr unsigned arch_offset = offsetof(seccomp_data, arch);
constexpr unsigned argument_offset(int index)
{
    return static_cast<unsigned>(offsetof(seccomp_data, args) +
                                 static_cast<std::size_t>(index) * sizeof(std::uint64_t));
}

struct filter_writer {
    confinement_filter& filter;

    void add(unsigned short code, unsigned char jump_true, unsigned char jump_false, unsigned k)
    {
        filter.code[filter.length++] = sock_filter{code, jump_true, jump_false, k};
    }
    // The offset that takes the jump written next to the instruction at
    // target: jumps go forward, by at most 255 instructions.
    unsigned char to(unsigned short target) const
    {
        return static_cast<unsigned char>(target - (filter.length + 1));
    }
    void load(unsigned offset) { add(BPF_LD | BPF_W | BPF_ABS, 0, 0, offset); }
    void give(unsigned action) { add(BPF_RET | BPF_K, 0, 0, action); }
};

// The instructions of a rule's check, written once after the list of
// numbers, each ending in a jump to the final refusal or allowance.
unsigned short check_length(argument_rule rule)
{
    switch (rule) {
    case any: return 0;
    case connection_only: return 2;
    case output_only: return GUICHET_SANITIZED ? 3 : 2;
    case read_only:
    case never_executable: return 2;
    }
    return 0;
}

constexpr argument_rule checked_rules[] = {connection_only, output_only, read_only,
                                           never_executable};

void write_check(filter_writer& out, argument_rule rule, unsigned short refused,
                 unsigned short allowed)
{
    switch (rule) {
    case any: return;
    case connection_only:
    case output_only:
        out.load(argument_offset(0));
        if (rule == output_only && GUICHET_SANITIZED) {
            out.add(BPF_JMP | BPF_JEQ | BPF_K, out.to(allowed), 0, STDERR_FILENO);
        }
        out.add(BPF_JMP | BPF_JEQ | BPF_K, out.to(allowed), out.to(refused), connection_descriptor);
        return;
    case read_only:
        out.load(argument_offset(2));
        out.add(BPF_JMP | BPF_JSET | BPF_K, out.to(refused), out.to(allowed), refused_open_flags);
        return;
    case never_executable:
        out.load(argument_offset(2));
        out.add(BPF_JMP | BPF_JSET | BPF_K, out.to(refused), out.to(allowed), PROT_EXEC);
        return;
    }
}

volatile sig_atomic_t refused_calls = 0;

// The handler of the SIGSYS that the filter sends in place of a refused
// call: the call fails with EPERM, as if the kernel had said so, and the
// process goes on; the refusal is noted for its exit status.
void refuse_call(int /*signal_number*/, siginfo_t* info, void* context)
{
    if (info->si_code != filter_signal_code) {
        // Sent by somebody: it does what it would have done without the
        // handler. (In a session the first of these calls is refused while
        // SIGSYS is held, and the kernel ends the process by SIGSYS itself.)
        signal(SIGSYS, SIG_DFL);
        raise(SIGSYS);
        return;
    }
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = -EPERM;
    refused_calls = 1;
}

// The capability sets of this process, by the kernel's calls: libc has no
// wrapper, and no library is needed for two calls.
struct capability_sets {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
};

int read_capabilities(capability_sets& held)
{
    return static_cast<int>(syscall(SYS_capget, &held.header, held.sets));
}

int give_up_capabilities()
{
    capability_sets none{};
    return static_cast<int>(syscall(SYS_capset, &none.header, none.sets));
}

} // namespace

void build_confinement_filter(confinement_filter& filter)
{
    filter.length = 0;
    filter_writer out{filter};
    constexpr auto call_count = static_cast<unsigned short>(std::size(allowed_calls));
    // The layout: 4 instructions of checks on the call's kind, one
    // comparison per allowed number, a refusal for the others, the checks
    // of the arguments, and at the end the refusal and the allowance that
    // the jumps lead to.
    unsigned short checks_start = 4 + call_count + 1;
    unsigned short check_at[std::size(checked_rules) + 1] = {};
    for (const argument_rule rule : checked_rules) {
        check_at[static_cast<int>(rule)] = checks_start;
        checks_start = static_cast<unsigned short>(checks_start + check_length(rule));
    }
    const unsigned short refused = checks_start;
    const auto allowed = static_cast<unsigned short>(refused + 1);

    // x86-64 calls alone: neither those of i386 (int 0x80) nor those of
    // x32, which share the architecture's tag and set a bit of the number.
    out.load(arch_offset);
    out.add(BPF_JMP | BPF_JEQ | BPF_K, 0, out.to(refused), AUDIT_ARCH_X86_64);
    out.load(number_offset);
    out.add(BPF_JMP | BPF_JGE | BPF_K, out.to(refused), 0, x32_call_bit);
    for (const allowed_call& call : allowed_calls) {
        const unsigned short target =
            call.rule == any ? allowed : check_at[static_cast<int>(call.rule)];
        out.add(BPF_JMP | BPF_JEQ | BPF_K, out.to(target), 0, static_cast<unsigned>(call.number));
    }
    out.give(refuse);
    for (const argument_rule rule : checked_rules) {
        write_check(out, rule, refused, allowed);
    }
    out.give(refuse);
    out.give(allow);
}

int prepare_confined_sessions(session_confinement& confinement)
{
    build_confinement_filter(confinement.filter);
    capability_sets held{};
    if (read_capabilities(held) != 0) {
        return errno;
    }
    confinement.drops_capabilities =
        std::ranges::any_of(held.sets, [](const __user_cap_data_struct& set) {
            return set.effective != 0 || set.permitted != 0 || set.inheritable != 0;
        });
    for (std::size_t index = 0; index < std::size(session_limits); ++index) {
        const session_limit& wanted = session_limits[index];
        rlimit own{};
        if (getrlimit(wanted.resource, &own) != 0) {
            return errno;
        }
        confinement.limits[index] = {std::min(wanted.soft, own.rlim_max),
                                     std::min(wanted.hard, own.rlim_max)};
    }
    // The daemon executes nothing but itself, for a restart in place, with
    // no privilege to gain; it is not dumpable, so it would leave no core
    // either.
    const rlimit no_core{0, 0};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || setrlimit(RLIMIT_CORE, &no_core) != 0) {
        return errno;
    }
    struct sigaction handler {};
    handler.sa_sigaction = refuse_call;
    handler.sa_flags = SA_SIGINFO;
    sigemptyset(&handler.sa_mask);
    return sigaction(SIGSYS, &handler, nullptr) == 0 ? 0 : errno;
}

int confine_session(const session_confinement& confinement)
{
    // Before the limits: a process with capabilities would not be bound by
    // RLIMIT_NPROC. Emptying the permitted set empties the ambient one.
    if (confinement.drops_capabilities && give_up_capabilities() != 0) {
        return errno;
    }
    for (std::size_t index = 0; index < std::size(session_limits); ++index) {
        if (setrlimit(session_limits[index].resource, &confinement.limits[index]) != 0) {
            return errno;
        }
    }
    // Through prctl rather than the seccomp call, which the service's own
    // system call filter does not allow.
    const sock_fprog program{confinement.filter.length,
                             const_cast<sock_filter*>(confinement.filter.code)};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 ? 0 : errno;
}

int try_confinement(const session_confinement& confinement)
{
    const pid_t trial = fork();
    if (trial == 0) {
        _exit(confine_session(confinement));
    }
    if (trial < 0) {
        return errno;
    }
    int status = 0;
    while (waitpid(trial, &status, 0) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD;
}

bool ran_into_confinement()
{
    return refused_calls != 0;
}
