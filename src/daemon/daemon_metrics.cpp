#include "daemon_metrics.h"

#include <type_traits>

static_assert(std::is_trivially_copyable_v<daemon_metrics> &&
                  std::is_standard_layout_v<daemon_metrics>,
              "the counts are handed over as bytes");

void count_session_end(daemon_metrics& metrics, session_outcome outcome, bool gave_way,
                       milliseconds duration)
{
    if (gave_way) {
        ++metrics.sessions_gave_way;
    } else {
        ++metrics.sessions_ended[static_cast<int>(outcome)];
    }
    int bucket = 0;
    while (bucket < duration_bucket_count && duration > duration_bucket_bounds[bucket]) {
        ++bucket;
    }
    ++metrics.duration_buckets[bucket];
    metrics.duration_sum_ms += static_cast<std::uint64_t>(duration > 0 ? duration : 0);
}

void count_drop(daemon_metrics& metrics, drop_reason reason)
{
    ++metrics.dropped[static_cast<int>(reason)];
}

std::uint64_t sessions_served(const daemon_metrics& metrics)
{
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
