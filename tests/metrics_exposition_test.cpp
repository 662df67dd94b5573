// The daemon's counts as /metrics writes them, read back by the tests' own
// parser of the text format and held to its rules; and the parser itself,
// on texts that break them.

#include "daemon_metrics.h"
#include "metrics_exposition.h"
#include "support/probe_port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test_support::exposition;
using test_support::parse_exposition;

const metrics_gauges some_gauges{.version = "9.8.7",
                                 .live_sessions = 3,
                                 .session_processes = 5,
                                 .max_sessions = 1024,
                                 .boxed_networks = 2,
                                 .boxed_probe_clients = 4,
                                 .log_lines_lost = 17};

// Renders the metrics into a 16384-byte static buffer and copies out the first length bytes;
// write_exposition returns 0 when the text does not fit, which would show up here as an empty
// string. The buffer is shared, so each call overwrites the text of the one before.
std::string written(const daemon_metrics& metrics, const metrics_gauges& gauges = some_gauges)
{
    static char text[16384];
    const std::size_t length = write_exposition(metrics, gauges, text);
    return {text, length};
}

// Joins the parser's problems one per line, so that comparing against an empty string both passes
// when there are none and prints every problem when there are some.
std::string problems_of(const exposition& parsed)
{
    std::string all;
    for (const auto& problem : parsed.problems) {
        all += problem + "\n";
    }
    return all;
}

// Every family, with its type, in the order written.
TEST(MetricsExposition, EveryFamilyKeepsTheFormatsRules)
{
    // With all counts at zero, every family must still carry at least one sample, which the loop
    // below checks.
    const exposition parsed = parse_exposition(written(daemon_metrics{}));
    EXPECT_EQ(problems_of(parsed), "");
    std::vector<std::string> families;
    for (const auto& family : parsed.families) {
        families.push_back(family.name + " " + family.type);
        EXPECT_FALSE(family.samples.empty()) << family.name;
    }
    // Comparing whole vectors holds the families to this exact order, not just to this set of
    // names.
    EXPECT_EQ(families, (std::vector<std::string>{
                            "guichetd_sessions_started_total counter",
                            "guichetd_sessions_ended_total counter",
                            "guichetd_connections_dropped_total counter",
                            "guichetd_session_duration_seconds histogram",
                            "guichetd_sessions_live gauge",
                            "guichetd_sessions_max gauge",
                            "guichetd_session_processes gauge",
                            "guichetd_penalty_box_networks gauge",
                            "guichetd_probe_box_addresses gauge",
                            "guichetd_networks_boxed_total counter",
                            "guichetd_log_lines_lost_total counter",
                            "guichetd_probes_answered_total counter",
                            "guichetd_probe_connections_shed_total counter",
                            "guichetd_probe_addresses_boxed_total counter",
                            "guichetd_build_info gauge",
                        }));
    // The gauges come from some_gauges, not from daemon_metrics. Their values are all different,
    // so a gauge written under another gauge's name would fail here.
    EXPECT_EQ(parsed.value("guichetd_sessions_live"), 3);
    EXPECT_EQ(parsed.value("guichetd_sessions_max"), 1024);
    EXPECT_EQ(parsed.value("guichetd_session_processes"), 5);
    EXPECT_EQ(parsed.value("guichetd_penalty_box_networks"), 2);
    EXPECT_EQ(parsed.value("guichetd_probe_box_addresses"), 4);
    EXPECT_EQ(parsed.value("guichetd_log_lines_lost_total"), 17);
    // The build info carries the version as a label and always has the value 1.
    EXPECT_EQ(parsed.value("guichetd_build_info", {{"version", "9.8.7"}}), 1);
}

// Each outcome under its own label, once; a session that gave way under
// its own, whatever its exit said.
TEST(MetricsExposition, EachOutcomeHasItsLabel)
{
    // The static_assert below checks only how many outcomes there are. The order and the label
    // strings are checked by the counts that follow.
    const std::pair<session_outcome, const char*> outcomes[] = {
        {session_outcome::granted, "granted"},
        {session_outcome::refused, "refused"},
        {session_outcome::reward_unreadable, "reward_unreadable"},
        {session_outcome::output_lost, "output_lost"},
        {session_outcome::timed_out, "timed_out"},
        {session_outcome::ended_by_signal, "ended_by_signal"},
        {session_outcome::unknown_status, "unknown_status"},
        {session_outcome::ran_into_confinement, "ran_into_confinement"},
        {session_outcome::unconfined, "unconfined"},
    };
    static_assert(std::size(outcomes) == session_outcome_count);
    daemon_metrics metrics{};
    int times = 1;
    // The outcome at position i is counted i+1 times: granted once, refused twice, up to
    // unconfined nine times. A label put on the wrong outcome therefore shows a wrong count.
    for (const auto& [outcome, label] : outcomes) {
        for (int count = 0; count < times; ++count) {
            count_session_end(metrics, outcome, false, 100);
        }
        ++times;
    }
    // With its third argument true, this ended_by_signal session is counted under gave_way.
    // ended_by_signal keeps its own count of 6.
    count_session_end(metrics, session_outcome::ended_by_signal, true, 100);
    const exposition parsed = parse_exposition(written(metrics));
    ASSERT_EQ(problems_of(parsed), "");
    times = 1;
    for (const auto& [outcome, label] : outcomes) {
        EXPECT_EQ(parsed.value("guichetd_sessions_ended_total", {{"outcome", label}}), times)
            << label;
        ++times;
    }
    EXPECT_EQ(parsed.value("guichetd_sessions_ended_total", {{"outcome", "gave_way"}}), 1);
    // Nine outcome samples plus the one gave_way sample make 10.
    EXPECT_EQ(parsed.family("guichetd_sessions_ended_total")->samples.size(),
              std::size(outcomes) + 1);
    // 1+2+...+9 = 45 sessions plus the one that gave way give 46, so a session that gave way still
    // counts as served.
    EXPECT_EQ(sessions_served(metrics), 1U + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9 + 1);
}

// Drop reason i is counted i+1 times, so each label is held to its own count.
TEST(MetricsExposition, EachDropReasonHasItsLabel)
{
    const std::pair<drop_reason, const char*> reasons[] = {
        {drop_reason::address_rate, "address_rate"},
        {drop_reason::network_rate, "network_rate"},
        {drop_reason::block_rate, "block_rate"},
        {drop_reason::address_cap, "address_cap"},
        {drop_reason::network_cap, "network_cap"},
        {drop_reason::block_cap, "block_cap"},
        {drop_reason::client_gone, "client_gone"},
        {drop_reason::early_drop, "early_drop"},
        {drop_reason::total_cap, "total_cap"},
        {drop_reason::no_room, "no_room"},
        {drop_reason::no_process, "no_process"},
        {drop_reason::penalty_box, "penalty_box"},
        {drop_reason::proxy_header_bad, "proxy_header_bad"},
        {drop_reason::proxy_header_late, "proxy_header_late"},
        {drop_reason::proxy_header_no_room, "proxy_header_no_room"},
    };
    // Ties this table to drop_reason_count, so a reason with no row fails to compile.
    static_assert(std::size(reasons) == drop_reason_count);
    daemon_metrics metrics{};
    int times = 1;
    for (const auto& [reason, label] : reasons) {
        for (int count = 0; count < times; ++count) {
            count_drop(metrics, reason);
        }
        ++times;
    }
    const exposition parsed = parse_exposition(written(metrics));
    ASSERT_EQ(problems_of(parsed), "");
    times = 1;
    for (const auto& [reason, label] : reasons) {
        EXPECT_EQ(parsed.value("guichetd_connections_dropped_total", {{"reason", label}}), times)
            << label;
        ++times;
    }
    // Fifteen reasons counted 1 to 15 times give 15*16/2 = 120 drops. The parsed samples must add
    // up to the same total.
    EXPECT_EQ(connections_dropped(metrics), 120U);
    EXPECT_EQ(parsed.sum("guichetd_connections_dropped_total"), 120);
}

// The probe port's counts, each in its own sample.
TEST(MetricsExposition, EachProbeCountHasItsSample)
{
    daemon_metrics metrics{};
    // Each field gets its own value from 1 to 5, so every sample can be traced back to exactly one
    // field.
    metrics.probes = {.answered = 1, .gave_way = 2, .too_slow = 3, .refused = 4, .boxings = 5};
    const exposition parsed = parse_exposition(written(metrics));
    ASSERT_EQ(problems_of(parsed), "");
    EXPECT_EQ(parsed.value("guichetd_probes_answered_total"), 1);
    EXPECT_EQ(parsed.value("guichetd_probe_connections_shed_total", {{"reason", "gave_way"}}), 2);
    EXPECT_EQ(parsed.value("guichetd_probe_connections_shed_total", {{"reason", "too_slow"}}), 3);
    EXPECT_EQ(parsed.value("guichetd_probe_connections_shed_total", {{"reason", "refused"}}), 4);
    EXPECT_EQ(parsed.value("guichetd_probe_addresses_boxed_total"), 5);
}

// A duration on a bound falls in that bucket; the buckets are cumulative,
// +Inf holds every session, and the sum is in seconds.
TEST(MetricsExposition, DurationsFallInTheirBuckets)
{
    daemon_metrics metrics{};
    // The durations are in milliseconds and are written out in seconds. Both 5 and 10 fall in le
    // 0.01, since 10 ms lies on that bound. Adding 11 makes 3, 2000 makes 4 at le 2, and 150000
    // makes 5 at le 300. The 400000 ms session is counted only in +Inf, which reaches 6.
    for (const milliseconds duration : {5, 10, 11, 2000, 150'000, 400'000}) {
        count_session_end(metrics, session_outcome::refused, false, duration);
    }
    const exposition parsed = parse_exposition(written(metrics));
    ASSERT_EQ(problems_of(parsed), "");
    const std::pair<const char*, double> buckets[] = {
        {"0.01", 2}, {"0.1", 3}, {"0.5", 3}, {"1", 3},   {"2", 4},   {"5", 4},    {"10", 4},
        {"20", 4},   {"30", 4},  {"60", 4},  {"120", 4}, {"300", 5}, {"+Inf", 6},
    };
    const auto& samples = parsed.family("guichetd_session_duration_seconds")->samples;
    // Thirteen buckets followed by _sum and _count make 15 samples. The buckets come first, in the
    // order of the table.
    ASSERT_EQ(samples.size(), std::size(buckets) + 2);
    for (std::size_t index = 0; index < std::size(buckets); ++index) {
        EXPECT_EQ(samples[index].labels.at("le"), buckets[index].first);
        EXPECT_EQ(samples[index].value, buckets[index].second) << buckets[index].first;
    }
    // 5+10+11+2000+150000+400000 ms is 552026 ms, or 552.026 s. The comparison is for doubles
    // because the sum is a fraction.
    EXPECT_DOUBLE_EQ(parsed.value("guichetd_session_duration_seconds_sum"), 552.026);
    EXPECT_EQ(parsed.value("guichetd_session_duration_seconds_count"), 6);
}

// What does not fit is not written at all: no answer with half the families.
TEST(MetricsExposition, WhatDoesNotFitIsNotWritten)
{
    char small[512];
    // The default metrics need far more than 512 bytes, and the answer is 0, not a text cut short.
    EXPECT_EQ(write_exposition(daemon_metrics{}, some_gauges, small), 0U);
    const std::string whole = written(daemon_metrics{});
    char exact[16384];
    ASSERT_LT(whole.size(), sizeof exact);
    // A buffer exactly as long as the text still fails, because write_exposition also needs room
    // for a terminating zero byte. One byte more is enough, and the length it then returns leaves
    // out that zero.
    EXPECT_EQ(write_exposition(daemon_metrics{}, some_gauges, {exact, whole.size()}), 0U)
        << "no room for the final zero";
    EXPECT_EQ(write_exposition(daemon_metrics{}, some_gauges, {exact, whole.size() + 1}),
              whole.size());
}

// The parser catches each rule broken.
struct broken_case {
    // Used as the name of the test instance, so it must be a valid gtest name: letters, digits and
    // underscores only.
    const char* label;
    std::string text;
    // Searched for as a substring of all the problems the parser reports, so it can be just one
    // part of a message.
    std::string problem;
};

void PrintTo(const broken_case& row, std::ostream* stream)
{
    *stream << row.label;
}

class ExpositionRulesTest : public testing::TestWithParam<broken_case> {};

TEST_P(ExpositionRulesTest, TheParserFindsTheRuleBroken)
{
    const auto& row = GetParam();
    const std::string problems = problems_of(parse_exposition(row.text));
    // Checks only that this problem is among those found; other problems in the same text do not
    // make the test fail.
    EXPECT_NE(problems.find(row.problem), std::string::npos) << problems;
}

// Holds a complete, valid histogram: its buckets are cumulative, its +Inf bucket equals _count at
// 2, and it has a _sum in seconds. It serves as the well-formed base text.
const std::string good_histogram = "# HELP d_seconds d\n# TYPE d_seconds histogram\n"
                                   "d_seconds_bucket{le=\"1\"} 1\n"
                                   "d_seconds_bucket{le=\"+Inf\"} 2\n"
                                   "d_seconds_sum 3.5\nd_seconds_count 2\n";

TEST(ExpositionRules, AWellFormedTextHasNoProblem)
{
    // Adds a counter whose name ends in _total and whose second label value holds an escaped
    // quote. The parser must read that value without reporting a problem.
    EXPECT_EQ(
        problems_of(parse_exposition(good_histogram + "# HELP a_total a\n# TYPE a_total counter\n"
                                                      "a_total{k=\"v\",w=\"x\\\"y\"} 3\n")),
        "");
}

// Each text breaks a single rule, such as a missing HELP, a missing TYPE, a sample before its
// family, a non-cumulative bucket or an unended last line. The lambda names each instance after
// its label.
INSTANTIATE_TEST_SUITE_P(
    Table, ExpositionRulesTest,
    testing::Values(
        broken_case{"NoHelp", "# TYPE a_total counter\na_total 1\n", "a_total has no HELP"},
        broken_case{"NoType", "# HELP a_total a\na_total 1\n",
                    "a sample before the HELP and TYPE of its family: a_total"},
        broken_case{"SampleFirst", "a_total 1\n# HELP a_total a\n# TYPE a_total counter\n",
                    "a sample before the HELP and TYPE"},
        broken_case{"TypeAfterSamples",
                    "# HELP a_total a\n# TYPE a_total counter\na_total 1\n# TYPE a_total counter\n",
                    "TYPE twice for a_total"},
        broken_case{"CounterWithoutTotal", "# HELP a a\n# TYPE a counter\na 1\n",
                    "counter a does not end in _total"},
        broken_case{"Milliseconds",
                    "# HELP d_milliseconds d\n# TYPE d_milliseconds gauge\n"
                    "d_milliseconds 1\n",
                    "is not in base units"},
        broken_case{"SamplesApart",
                    "# HELP a a\n# TYPE a gauge\n# HELP b b\n# TYPE b gauge\na 1\nb 1\na 2\n",
                    "the samples of a are apart"},
        broken_case{"BucketsDecreasing",
                    "# HELP d_seconds d\n# TYPE d_seconds histogram\n"
                    "d_seconds_bucket{le=\"2\"} 1\nd_seconds_bucket{le=\"1\"} 1\n"
                    "d_seconds_bucket{le=\"+Inf\"} 1\nd_seconds_sum 1\nd_seconds_count 1\n",
                    "not in increasing le"},
        broken_case{"BucketsNotCumulative",
                    "# HELP d_seconds d\n# TYPE d_seconds histogram\n"
                    "d_seconds_bucket{le=\"1\"} 2\nd_seconds_bucket{le=\"+Inf\"} 1\n"
                    "d_seconds_sum 1\nd_seconds_count 1\n",
                    "not cumulative"},
        broken_case{"NoInf",
                    "# HELP d_seconds d\n# TYPE d_seconds histogram\n"
                    "d_seconds_bucket{le=\"1\"} 1\nd_seconds_sum 1\nd_seconds_count 1\n",
                    "is not +Inf"},
        broken_case{"InfNotCount",
                    "# HELP d_seconds d\n# TYPE d_seconds histogram\n"
                    "d_seconds_bucket{le=\"+Inf\"} 2\nd_seconds_sum 1\nd_seconds_count 1\n",
                    "is not its _count"},
        broken_case{"NoSum",
                    "# HELP d_seconds d\n# TYPE d_seconds histogram\n"
                    "d_seconds_bucket{le=\"+Inf\"} 1\nd_seconds_count 1\n",
                    "has no _sum"},
        broken_case{"UnquotedLabel", "# HELP a a\n# TYPE a gauge\na{k=v} 1\n",
                    "a label without a quoted value"},
        broken_case{"NotAValue", "# HELP a a\n# TYPE a gauge\na one\n", "not a value"},
        broken_case{"UnknownType", "# HELP a a\n# TYPE a meter\na 1\n", "an unknown type"},
        broken_case{"LastLineNotEnded", "# HELP a a\n# TYPE a gauge\na 1",
                    "the last line does not end"}),
    [](const auto& row_info) { return std::string(row_info.param.label); });

} // namespace
