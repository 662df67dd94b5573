// The daemon's own counts since it started: how its sessions ended, why it
// dropped connections, how long sessions lasted, what its penalty box and
// its probe port saw. Plain numbers in a plain struct, with no pointer and
// no constructor of its own, so that it can be copied as bytes to a daemon
// that takes over from this one. The status line and /metrics read them;
// nothing else keeps a count of its own.
#pragma once

#include "monotonic_clock.h"
#include "session_status.h"

#include <cstdint>

// Why a connection was closed without a session.
enum class drop_reason : std::uint8_t {
    address_rate,
    network_rate,
    block_rate,
    address_cap,
    network_cap,
    block_cap,
    client_gone,
    early_drop,
    total_cap,
    no_room,
    no_process,
    penalty_box,
    // From a trusted load balancer: a PROXY header missing or malformed,
    // not whole in time, or with no room to wait for it.
    proxy_header_bad,
    proxy_header_late,
    proxy_header_no_room,
};
inline constexpr int drop_reason_count = 15;

// The upper bounds of the session durations' buckets, in milliseconds,
// increasing; a last bucket holds every longer session.
inline constexpr int duration_bucket_count = 12;
inline constexpr milliseconds duration_bucket_bounds[duration_bucket_count] = {
    10, 100, 500, 1000, 2000, 5000, 10000, 20000, 30000, 60000, 120000, 300000};

// What became of probe connections that got no answer.
struct probe_counts {
    std::uint64_t answered;
    // Closed to make room for a newer one (see probe_server.h).
    std::uint64_t gave_way;
    // Closed past their deadline, without a whole request or before they
    // took their answer.
    std::uint64_t too_slow;
    // Closed as soon as they were accepted: their address was flooding the
    // port, or in its box.
    std::uint64_t refused;
    // Addresses put in the probe port's box.
    std::uint64_t boxings;
};

struct daemon_metrics {
    std::uint64_t sessions_started;
    // Sessions ended, by how; those that gave way to a newcomer apart.
    std::uint64_t sessions_ended[session_outcome_count];
    std::uint64_t sessions_gave_way;
    std::uint64_t dropped[drop_reason_count];
    // Networks put in the penalty box.
    std::uint64_t boxings;
    // Every ended session's duration: how many fell in each bucket (not
    // cumulative), and their sum.
    std::uint64_t duration_buckets[duration_bucket_count + 1];
    std::uint64_t duration_sum_ms;
    probe_counts probes;
};

// The words that name an outcome and a drop reason, in /metrics' labels
// and in the names of the counts.
const char* outcome_label(session_outcome outcome);
const char* drop_label(drop_reason reason);

// Each count by a name of its own, so that a restart in place can hand
// them over by name: an image takes the values of the names it knows.
inline constexpr int named_count_total =
    1 + session_outcome_count + 1 + drop_reason_count + 1 + duration_bucket_count + 1 + 1 + 5;
struct named_count {
    const char* name;
    std::uint64_t* value;
};
void name_counts(daemon_metrics& metrics, named_count (&names)[named_count_total]);

// A session that ended, how, and how long it lived.
void count_session_end(daemon_metrics& metrics, session_outcome outcome, bool gave_way,
                       milliseconds duration);

void count_drop(daemon_metrics& metrics, drop_reason reason);

// Sessions ended, in all, and connections dropped, in all.
std::uint64_t sessions_served(const daemon_metrics& metrics);
std::uint64_t connections_dropped(const daemon_metrics& metrics);
