// What a connection's line says came of it, in words and in the fixed
// words that filters take: every refusal, and every way a session ends.

#include "connection_words.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <sys/wait.h>

namespace {

// A row: words builds its connection_words when the test runs, and the three strings are what
// outcome, reason and told must hold. reason is empty for a session that was granted, refused or
// timed out.
struct words_case {
    const char* label;
    std::function<connection_words()> words;
    std::string outcome;
    std::string reason;
    std::string told;
};

// Prints the label alone for a failing row.
void PrintTo(const words_case& row, std::ostream* stream)
{
    *stream << row.label;
}

class ConnectionWords : public testing::TestWithParam<words_case> {};

TEST_P(ConnectionWords, SayWhatCameOfIt)
{
    // The row's function is called here, inside the test, so a network that fails to parse is
    // reported against this row.
    const connection_words words = GetParam().words();
    EXPECT_EQ(words.outcome, GetParam().outcome);
    EXPECT_EQ(words.reason, GetParam().reason);
    EXPECT_EQ(words.told, GetParam().told);
}

// Builds a verdict for a refusal. level stays -1 and the key keeps its default when no network is
// given, as for refusals tied to no group. A network text that does not parse fails the row.
admission_verdict refused_for(refusal reason, int level = -1, const char* network = nullptr)
{
    admission_verdict verdict;
    verdict.reason = reason;
    verdict.level = level;
    if (network != nullptr) {
        EXPECT_TRUE(parse_network(network, verdict.key)) << network;
    }
    return verdict;
}

std::function<connection_words()> refusal_of(refusal reason, int level = -1,
                                             const char* network = nullptr)
{
    // Captures by value, so each row holds its own arguments until its test runs.
    return [=] { return words_of_refusal(refused_for(reason, level, network)); };
}

// A session that ended by itself with a wait status.
std::function<connection_words()> ended_with(int wait_status)
{
    return [=] {
        live_session ended;
        // connection -1: the session has no socket, so only its state and its wait status shape
        // the words.
        ended.connection = -1;
        return words_of_session_end(ended, report_of(wait_status));
    };
}

// A session killed for a newcomer whose group was smaller at a level.
std::function<connection_words()> gave_way_to(int level)
{
    return [=] {
        live_session ended;
        ended.connection = -1;
        ended.state = session_state::giving_way;
        // The level at which the newcomer's group was smaller, or gave_way_among_equals when none
        // was, which gives "oldest-among-equals".
        ended.gave_way_to = static_cast<std::int8_t>(level);
        // A session that gave way was killed. A wait status equal to a signal number, as here and
        // with SIGALRM and SIGTERM in the rows, is what wait reports for a process ended by that
        // signal.
        return words_of_session_end(ended, report_of(SIGKILL));
    };
}

// W_EXITCODE(code, 0) is the wait status of a normal exit with that code, the code shifted left by
// 8: an exit code of 3 gives 0x0300.
int exit_of(dialogue_result result)
{
    return W_EXITCODE(session_exit_status(result), 0);
}

// Refusals name their level in the reason word (network-rate, address-cap, block-rate), and name
// the network in told. The errno of a session result reaches reason and told as its system text,
// with flag.txt before it for the reward.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionWords,
    testing::Values(
        words_case{"OverTheRateOfANetwork",
                   refusal_of(refusal::over_rate, network_level, "203.0.113.0/24"), "dropped",
                   "network-rate", "dropped over the rate of its network 203.0.113.0/24"},
        words_case{"OverTheCapOfAnAddress",
                   refusal_of(refusal::over_cap, address_level, "192.0.2.9/32"), "dropped",
                   "address-cap", "dropped over the cap of its address 192.0.2.9/32"},
        words_case{"OverTheRateOfABlock",
                   refusal_of(refusal::over_rate, block_level, "2001:db8:1::/48"), "dropped",
                   "block-rate", "dropped over the rate of its block 2001:db8:1::/48"},
        words_case{"ClientGone", refusal_of(refusal::client_gone), "dropped", "client-gone",
                   "dropped: closed by its client before the session"},
        words_case{"TotalCap", refusal_of(refusal::over_total_cap), "dropped", "total-cap",
                   "dropped at the total cap: no place to be had"},
        words_case{"EarlyDrop", refusal_of(refusal::dropped_early), "dropped", "early-drop",
                   "dropped early for load"},
        words_case{"NoRoom", refusal_of(refusal::no_room), "dropped", "no-room",
                   "dropped for load: every process is taken"},
        words_case{"Boxed", refusal_of(refusal::boxed), "dropped", "penalty",
                   "dropped: its network is in the penalty box"},
        words_case{"NoProcess", [] { return words_of_fork_failure(); }, "dropped", "no-process",
                   "dropped for load: no process to run it"},
        words_case{"BadProxyHeader",
                   [] {
                       // The header drop's message and reason word are taken as given: told is the
                       // message, whole.
                       return words_of_header_drop("dropped: bad PROXY header: bad source port",
                                                   "bad-header");
                   },
                   "dropped", "bad-header", "dropped: bad PROXY header: bad source port"},
        words_case{"Granted", ended_with(exit_of({dialogue_outcome::granted})), "granted", "",
                   "granted"},
        words_case{"Refused", ended_with(exit_of({dialogue_outcome::refused})), "refused", "",
                   "refused"},
        words_case{"OutputLost", ended_with(exit_of({dialogue_outcome::output_lost, EPIPE})),
                   "output-lost", "Broken pipe", "output lost: Broken pipe"},
        words_case{"RewardUnreadable",
                   ended_with(exit_of({dialogue_outcome::reward_unreadable, ENOENT})),
                   "reward-unreadable", "flag.txt: No such file or directory",
                   "reward unreadable: flag.txt: No such file or directory"},
        words_case{"TimedOut", ended_with(SIGALRM), "timed-out", "", "timed out"},
        words_case{"EndedByASignal", ended_with(SIGTERM), "signalled", "SIGTERM",
                   "ended by a signal: SIGTERM"},
        words_case{"GaveWayToASmallerBlock", gave_way_to(block_level), "gave-way", "smaller-block",
                   "gave way to a smaller block"},
        words_case{"GaveWayToASmallerAddress", gave_way_to(address_level), "gave-way",
                   "smaller-address", "gave way to a smaller address"},
        words_case{"GaveWayAmongEquals", gave_way_to(gave_way_among_equals), "gave-way",
                   "oldest-among-equals", "gave way, the oldest among equals"}),
    [](const auto& row_info) { return std::string(row_info.param.label); });

} // namespace
