// The daemon's counts as GET /metrics shows them: the Prometheus text
// format, version 0.0.4, written with snprintf into a fixed buffer. Each
// family has its HELP and TYPE lines before its samples; counters end in
// _total; durations are in seconds; label values come from fixed sets of
// words, never from what a client sent or from its address.
#pragma once

#include "daemon_metrics.h"

#include <cstddef>
#include <span>

inline constexpr const char* exposition_content_type = "text/plain; version=0.0.4";

// The state of the moment, beside the counts.
struct metrics_gauges {
    const char* version;
    int live_sessions;
    int session_processes;
    int max_sessions;
    int boxed_networks;
    int boxed_probe_clients;
    // Kept by the log, which counts the lines it could not write.
    std::uint64_t log_lines_lost;
};

// Writes the exposition into out; says how long it is, or 0 when it does
// not fit.
std::size_t write_exposition(const daemon_metrics& metrics, const metrics_gauges& gauges,
                             std::span<char> out);
