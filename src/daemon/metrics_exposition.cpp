/*
 * Renders the daemon's counters and gauges as one Prometheus text exposition into a buffer the
 * caller gives. Four writers run in a fixed order: sessions, durations, state, then the daemon's
 * own counts. Each appends through text_out, which tracks where the next write goes and how much
 * room is left. A single write that does not fit marks the whole text as overflowed; the writers
 * keep going, but their output no longer counts, and write_exposition returns 0 rather than a
 * truncated text.
 */
#include "metrics_exposition.h"

#include <cstdio>

namespace {

// Appends to a fixed buffer, one snprintf at out.at and out.left at a
// time; once something does not fit, the whole is refused.
struct text_out {
    char* at;
    std::size_t left;
    std::size_t written = 0;
    // Sticky: once set, advance takes in no further length, even one that would fit.
    bool overflow = false;
};

// Takes in what one snprintf wrote, or would have.
void advance(text_out& out, int length)
{
    // A length equal to left also fails, since snprintf needs one more byte for its terminating
    // zero: with 10 bytes left, a 10-character line is cut to 9, so it counts as overflow.
    if (out.overflow || length < 0 || static_cast<std::size_t>(length) >= out.left) {
        out.overflow = true;
        return;
    }
    out.at += length;
    out.left -= static_cast<std::size_t>(length);
    out.written += static_cast<std::size_t>(length);
}

void family(text_out& out, const char* name, const char* type, const char* help)
{
    advance(out, std::snprintf(out.at, out.left, "# HELP %s %s\n# TYPE %s %s\n", name, help, name,
                               type));
}

void sample(text_out& out, const char* name, unsigned long long value)
{
    advance(out, std::snprintf(out.at, out.left, "%s %llu\n", name, value));
}

void labelled(text_out& out, const char* name, const char* label, const char* value,
              unsigned long long count)
{
    advance(out,
            std::snprintf(out.at, out.left, "%s{%s=\"%s\"} %llu\n", name, label, value, count));
}

// Milliseconds as seconds, with no trailing zero: 10 is "0.01", 2000 "2".
using seconds_text = char[32];
// Trims trailing zeros from the milliseconds part one digit at a time, then prints what is left
// zero-padded to the digits that remain: 1500 leaves 5 with one digit, giving "1.5"; 1005 keeps 5
// with three digits, giving "1.005"; 250 leaves 25 with two digits, giving "0.25".
void format_seconds(milliseconds ms, seconds_text& text)
{
    long long fraction = ms % 1000;
    int digits = 3;
    while (digits > 0 && fraction % 10 == 0) {
        fraction /= 10;
        --digits;
    }
    if (digits == 0) {
        std::snprintf(text, sizeof text, "%lld", ms / 1000);
    } else {
        std::snprintf(text, sizeof text, "%lld.%0*lld", ms / 1000, digits, fraction);
    }
}

void write_sessions(text_out& out, const daemon_metrics& metrics)
{
    family(out, "guichetd_sessions_started_total", "counter",
           "Connections given a session process.");
    sample(out, "guichetd_sessions_started_total", metrics.sessions_started);
    family(out, "guichetd_sessions_ended_total", "counter",
           "Sessions ended, by how: the verdict, or what cut the dialogue short.");
    // One sample per outcome the enum counts, each labelled with outcome_label's word, so every
    // outcome shows even at zero.
    for (int index = 0; index < session_outcome_count; ++index) {
        labelled(out, "guichetd_sessions_ended_total", "outcome",
                 outcome_label(static_cast<session_outcome>(index)), metrics.sessions_ended[index]);
    }
    // Giving way is an extra outcome kept in its own counter, outside the enum, and written under
    // the same family.
    labelled(out, "guichetd_sessions_ended_total", "outcome", "gave_way",
             metrics.sessions_gave_way);
    family(out, "guichetd_connections_dropped_total", "counter",
           "Connections closed without a session, by why.");
    for (int index = 0; index < drop_reason_count; ++index) {
        labelled(out, "guichetd_connections_dropped_total", "reason",
                 drop_label(static_cast<drop_reason>(index)), metrics.dropped[index]);
    }
}

void write_durations(text_out& out, const daemon_metrics& metrics)
{
    constexpr const char* name = "guichetd_session_duration_seconds";
    family(out, name, "histogram", "How long ended sessions lasted, from the accept to the end.");
    unsigned long long cumulative = 0;
    // duration_buckets holds a count for each bucket alone, but each le bucket must hold all
    // sessions at or below its bound, so the running sum is written: counts 2 and 3 give le values
    // 2 and 5.
    for (int index = 0; index < duration_bucket_count; ++index) {
        cumulative += metrics.duration_buckets[index];
        seconds_text bound;
        format_seconds(duration_bucket_bounds[index], bound);
        advance(out, std::snprintf(out.at, out.left, "%s_bucket{le=\"%s\"} %llu\n", name, bound,
                                   cumulative));
    }
    // The entry past the last bound holds sessions longer than every bound; adding it makes +Inf
    // the total, which is also what _count shows.
    cumulative += metrics.duration_buckets[duration_bucket_count];
    advance(out,
            std::snprintf(out.at, out.left, "%s_bucket{le=\"+Inf\"} %llu\n", name, cumulative));
    // The sum is kept in milliseconds and shown as seconds with three decimals: 12345 becomes
    // "12.345".
    advance(out, std::snprintf(out.at, out.left, "%s_sum %llu.%03llu\n", name,
                               static_cast<unsigned long long>(metrics.duration_sum_ms / 1000),
                               static_cast<unsigned long long>(metrics.duration_sum_ms % 1000)));
    advance(out, std::snprintf(out.at, out.left, "%s_count %llu\n", name, cumulative));
}

void write_state(text_out& out, const metrics_gauges& gauges)
{
    family(out, "guichetd_sessions_live", "gauge",
           "Live sessions: those that the caps and the fair share count.");
    sample(out, "guichetd_sessions_live", static_cast<unsigned long long>(gauges.live_sessions));
    family(out, "guichetd_sessions_max", "gauge", "The cap of live sessions in all.");
    sample(out, "guichetd_sessions_max", static_cast<unsigned long long>(gauges.max_sessions));
    family(out, "guichetd_session_processes", "gauge",
           "Session processes not yet reaped, live, lingering after their verdict or giving way.");
    sample(out, "guichetd_session_processes",
           static_cast<unsigned long long>(gauges.session_processes));
    family(out, "guichetd_penalty_box_networks", "gauge", "Networks in the penalty box now.");
    sample(out, "guichetd_penalty_box_networks",
           static_cast<unsigned long long>(gauges.boxed_networks));
    family(out, "guichetd_probe_box_addresses", "gauge",
           "Addresses in the probe port's box now, for flooding it.");
    sample(out, "guichetd_probe_box_addresses",
           static_cast<unsigned long long>(gauges.boxed_probe_clients));
}

void write_daemon(text_out& out, const daemon_metrics& metrics, const metrics_gauges& gauges)
{
    family(out, "guichetd_networks_boxed_total", "counter", "Networks put in the penalty box.");
    sample(out, "guichetd_networks_boxed_total", metrics.boxings);
    family(out, "guichetd_log_lines_lost_total", "counter",
           "Log lines lost because the log was not taking them.");
    sample(out, "guichetd_log_lines_lost_total", gauges.log_lines_lost);
    family(out, "guichetd_probes_answered_total", "counter",
           "Requests answered on the probe port, whatever the answer.");
    sample(out, "guichetd_probes_answered_total", metrics.probes.answered);
    family(out, "guichetd_probe_connections_shed_total", "counter",
           "Probe connections closed before their end: to make room for a newer one, past "
           "their deadline, or at the accept, from an address flooding the port.");
    // Each shed reason is a fixed label value, so the family always has these three samples.
    labelled(out, "guichetd_probe_connections_shed_total", "reason", "gave_way",
             metrics.probes.gave_way);
    labelled(out, "guichetd_probe_connections_shed_total", "reason", "too_slow",
             metrics.probes.too_slow);
    labelled(out, "guichetd_probe_connections_shed_total", "reason", "refused",
             metrics.probes.refused);
    family(out, "guichetd_probe_addresses_boxed_total", "counter",
           "Addresses put in the probe port's box for flooding it.");
    sample(out, "guichetd_probe_addresses_boxed_total", metrics.probes.boxings);
    // Its value is always 1; the version is carried in the label, as gauges.version gives it.
    family(out, "guichetd_build_info", "gauge", "The daemon's version, as a label; always 1.");
    advance(out, std::snprintf(out.at, out.left, "guichetd_build_info{version=\"%s\"} 1\n",
                               gauges.version));
}

} // namespace

std::size_t write_exposition(const daemon_metrics& metrics, const metrics_gauges& gauges,
                             std::span<char> out)
{
    text_out text{out.data(), out.size()};
    write_sessions(text, metrics);
    write_durations(text, metrics);
    write_state(text, gauges);
    write_daemon(text, metrics, gauges);
    // The caller gets either the whole exposition's length or 0, never a part of it.
    return text.overflow ? 0 : text.written;
}
