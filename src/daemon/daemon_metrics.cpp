/*
 * Names the counts of daemon_metrics and updates them. The labels of outcomes and drop reasons are
 * indexed by their enumerations' values. names_made builds the counts' names from those labels
 * once, and name_counts pairs each name with a pointer into a daemon_metrics, so that a daemon
 * taking over can match the values by name. The totals sum what count_session_end and count_drop
 * wrote.
 */
#include "daemon_metrics.h"

#include <cstdio>
#include <type_traits>

// A daemon taking over copies these bytes as they are; a pointer or a constructor of its own here
// would break that.
static_assert(std::is_trivially_copyable_v<daemon_metrics> &&
                  std::is_standard_layout_v<daemon_metrics>,
              "the counts are handed over as bytes");

namespace {

// In the order of their enumerations.
constexpr const char* outcome_labels[session_outcome_count] = {
    "granted",         "refused",        "reward_unreadable",    "output_lost", "timed_out",
    "ended_by_signal", "unknown_status", "ran_into_confinement", "unconfined",
};
// Each position is a drop_reason's value, so a reason added to the enumeration needs its label at
// the same place here.
constexpr const char* drop_labels[drop_reason_count] = {
    "address_rate", "network_rate", "block_rate",       "address_cap",       "network_cap",
    "block_cap",    "client_gone",  "early_drop",       "total_cap",         "no_room",
    "no_process",   "penalty_box",  "proxy_header_bad", "proxy_header_late", "proxy_header_no_room",
};

// The names that are made of a word, written once.
using count_name = char[40];
struct made_names {
    count_name ended[session_outcome_count];
    count_name dropped[drop_reason_count];
    count_name buckets[duration_bucket_count + 1];
};

// Built on the first call and kept in statics, so the names that name_counts hands out stay valid
// for the life of the process; buckets run from "duration_to_10ms" up to "duration_to_300000ms",
// then "duration_longer".
const made_names& names_made()
{
    static made_names names;
    static bool made = false;
    if (!made) {
        for (int index = 0; index < session_outcome_count; ++index) {
            std::snprintf(names.ended[index], sizeof names.ended[index], "ended_%s",
                          outcome_labels[index]);
        }
        for (int index = 0; index < drop_reason_count; ++index) {
            std::snprintf(names.dropped[index], sizeof names.dropped[index], "dropped_%s",
                          drop_labels[index]);
        }
        for (int index = 0; index < duration_bucket_count; ++index) {
            std::snprintf(names.buckets[index], sizeof names.buckets[index], "duration_to_%lldms",
                          duration_bucket_bounds[index]);
        }
        std::snprintf(names.buckets[duration_bucket_count],
                      sizeof names.buckets[duration_bucket_count], "duration_longer");
        made = true;
    }
    return names;
}

} // namespace

const char* outcome_label(session_outcome outcome)
{
    return outcome_labels[static_cast<int>(outcome)];
}

const char* drop_label(drop_reason reason)
{
    return drop_labels[static_cast<int>(reason)];
}

void name_counts(daemon_metrics& metrics, named_count (&names)[named_count_total])
{
    const made_names& made = names_made();
    // at must end at named_count_total: 1, the outcomes, 1, 15 drop reasons, 1, 13 buckets, 1 and
    // 5 probe counts, in the order of the header's sum.
    int at = 0;
    names[at++] = {"sessions_started", &metrics.sessions_started};
    for (int index = 0; index < session_outcome_count; ++index) {
        names[at++] = {made.ended[index], &metrics.sessions_ended[index]};
    }
    names[at++] = {"ended_gave_way", &metrics.sessions_gave_way};
    for (int index = 0; index < drop_reason_count; ++index) {
        names[at++] = {made.dropped[index], &metrics.dropped[index]};
    }
    names[at++] = {"boxings", &metrics.boxings};
    for (int index = 0; index <= duration_bucket_count; ++index) {
        names[at++] = {made.buckets[index], &metrics.duration_buckets[index]};
    }
    names[at++] = {"duration_sum_ms", &metrics.duration_sum_ms};
    names[at++] = {"probes_answered", &metrics.probes.answered};
    names[at++] = {"probes_gave_way", &metrics.probes.gave_way};
    names[at++] = {"probes_too_slow", &metrics.probes.too_slow};
    names[at++] = {"probes_refused", &metrics.probes.refused};
    names[at++] = {"probe_boxings", &metrics.probes.boxings};
}

void count_session_end(daemon_metrics& metrics, session_outcome outcome, bool gave_way,
                       milliseconds duration)
{
    // A session that gave way is counted apart and not by its outcome, so each ended session is
    // counted once; its duration still goes to a bucket.
    if (gave_way) {
        ++metrics.sessions_gave_way;
    } else {
        ++metrics.sessions_ended[static_cast<int>(outcome)];
    }
    int bucket = 0;
    // The bucket is the first whose bound is not below the duration: 1500 ms passes 10, 100, 500
    // and 1000 and lands at index 4, the 2000 ms bucket; a duration equal to a bound stays in that
    // bound's bucket, and one over 300000 reaches index 12.
    while (bucket < duration_bucket_count && duration > duration_bucket_bounds[bucket]) {
        ++bucket;
    }
    ++metrics.duration_buckets[bucket];
    // A negative duration adds nothing to the sum but is still counted in the first bucket.
    metrics.duration_sum_ms += static_cast<std::uint64_t>(duration > 0 ? duration : 0);
}

void count_drop(daemon_metrics& metrics, drop_reason reason)
{
    ++metrics.dropped[static_cast<int>(reason)];
}

std::uint64_t sessions_served(const daemon_metrics& metrics)
{
    // Each ended session was counted in exactly one of these, so their sum counts each once.
    std::uint64_t served = metrics.sessions_gave_way;
    for (const std::uint64_t count : metrics.sessions_ended) {
        served += count;
    }
    return served;
}

std::uint64_t connections_dropped(const daemon_metrics& metrics)
{
    std::uint64_t dropped = 0;
    for (const std::uint64_t count : metrics.dropped) {
        dropped += count;
    }
    return dropped;
}
