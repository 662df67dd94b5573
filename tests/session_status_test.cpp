// A session's exit status carries how its dialogue ended, and why: what the
// daemon reads back from it is what its log line says.

#include "session_status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <utility>

namespace {

// One row of the parameterised table: how a session ends, either as a dialogue result or as a
// signal, and the outcome text, reason and filter token that report_of must give back for that
// end.
struct status_case {
    // Names the test instance through the generator lambda and PrintTo, so each label must be
    // unique and usable as a test name.
    const char* label;
    // The wait status: a result the session exits with, or a signal.
    dialogue_result result;
    // When nonzero, this number is used as the wait status in place of the result's exit code, and
    // the result is left empty.
    int signal_number;
    std::string outcome;
    // This stays empty where the log line carries the outcome alone.
    std::string reason;
    // The word that filters take; each outcome has its own.
    std::string token;
};

// With this, gtest prints only the row's label when a case fails, not the raw bytes of the struct.
void PrintTo(const status_case& row, std::ostream* stream)
{
    *stream << row.label;
}

// The fixture holds no state. It only fixes the parameter type for TEST_P.
class SessionStatusTest : public testing::TestWithParam<status_case> {};

// The kind that the daemon counts, for the outcome that its line says.
session_outcome kind_said_as(const std::string& outcome)
{
    using enum session_outcome;
    // Each outcome text that the rows use maps to exactly one kind. "ran into its confinement" is
    // absent here because only the other test uses it.
    const std::pair<const char*, session_outcome> kinds[] = {
        {"granted", granted},
        {"refused", refused},
        {"reward unreadable", reward_unreadable},
        {"output lost", output_lost},
        {"timed out", timed_out},
        {"ended by a signal", ended_by_signal},
    };
    // A linear search for an exact, case-sensitive string match.
    for (const auto& [text, kind] : kinds) {
        if (outcome == text) {
            return kind;
        }
    }
    // Any text not in the table, such as "ended with an unknown status", is expected to be counted
    // as unknown_status.
    return unknown_status;
}

TEST_P(SessionStatusTest, TheLogSaysWhatTheSessionSaid)
{
    const auto& row = GetParam();
    const int exit_status = session_exit_status(row.result);
    // The exit code must fit the 8 bits that a wait status holds for it. Under the usual
    // W_EXITCODE, code << 8 | signal, a code of 256 would become the status 65536, which reads
    // back as an exit with 0.
    ASSERT_GE(exit_status, 0);
    ASSERT_LE(exit_status, 255);
    // A signal number used alone as a wait status is that of a process killed by the signal, with
    // no core dump. Otherwise W_EXITCODE builds a normal exit, so a code of 3 gives 0x300.
    const int wait_status = row.signal_number != 0 ? row.signal_number : W_EXITCODE(exit_status, 0);
    // The report is read back only from the wait status, never from the dialogue result, so this
    // is the round trip that the daemon's log depends on.
    const session_report report = report_of(wait_status);
    EXPECT_EQ(report.outcome, row.outcome);
    EXPECT_EQ(report.reason, row.reason);
    EXPECT_EQ(report.token, row.token);
    // The kind is checked by way of the outcome text. The text and the kind must name the same
    // ending in every row.
    EXPECT_EQ(report.kind, kind_said_as(row.outcome));
}

using enum dialogue_outcome;

// The lambda names each instance after its row's label, for example
// SessionStatusTest.TheLogSaysWhatTheSessionSaid/Table.RewardMissing.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionStatusTest,
    testing::Values(
        status_case{"Refused", {refused}, 0, "refused", "", "refused"},
        status_case{"Granted", {granted}, 0, "granted", "", "granted"},
        status_case{"RewardMissing",
                    {reward_unreadable, ENOENT},
                    0,
                    "reward unreadable",
                    "flag.txt: No such file or directory",
                    "reward-unreadable"},
        status_case{"RewardForbidden",
                    {reward_unreadable, EACCES},
                    0,
                    "reward unreadable",
                    "flag.txt: Permission denied",
                    "reward-unreadable"},
        status_case{"RewardAFolder",
                    {reward_unreadable, EISDIR},
                    0,
                    "reward unreadable",
                    "flag.txt: Is a directory",
                    "reward-unreadable"},
        status_case{"RewardEmpty",
                    {reward_unreadable, reward_has_no_line},
                    0,
                    "reward unreadable",
                    "flag.txt: no line to read",
                    "reward-unreadable"},
        status_case{"RewardLineEmpty",
                    {reward_unreadable, reward_line_empty},
                    0,
                    "reward unreadable",
                    "flag.txt: the first line is empty",
                    "reward-unreadable"},
        status_case{"RewardZeroByte",
                    {reward_unreadable, reward_line_holds_zero_byte},
                    0,
                    "reward unreadable",
                    "flag.txt: the first line holds a zero byte",
                    "reward-unreadable"},
        status_case{"RewardNotRegular",
                    {reward_unreadable, reward_not_regular_file},
                    0,
                    "reward unreadable",
                    "flag.txt: not a regular file",
                    "reward-unreadable"},
        // A reward reason without an errno value is the outcome alone, as
        // for a lost output.
        status_case{"RewardWithoutReason",
                    {reward_unreadable, 0},
                    0,
                    "reward unreadable",
                    "",
                    "reward-unreadable"},
        status_case{"OutputBrokenPipe",
                    {output_lost, EPIPE},
                    0,
                    "output lost",
                    "Broken pipe",
                    "output-lost"},
        status_case{"OutputReset",
                    {output_lost, ECONNRESET},
                    0,
                    "output lost",
                    "Connection reset by peer",
                    "output-lost"},
        status_case{"OutputNoSpace",
                    {output_lost, ENOSPC},
                    0,
                    "output lost",
                    "No space left on device",
                    "output-lost"},
        status_case{"OutputWithoutReason", {output_lost, 0}, 0, "output lost", "", "output-lost"},
        status_case{"TimedOut", {}, SIGALRM, "timed out", "", "timed-out"},
        status_case{"Terminated", {}, SIGTERM, "ended by a signal", "SIGTERM", "signalled"},
        status_case{"Killed", {}, SIGKILL, "ended by a signal", "SIGKILL", "signalled"}),
    [](const auto& row_info) { return std::string(row_info.param.label); });

// A session that ran into its confinement says so, whatever its dialogue
// came to; so do the signals of its limits. One that could not be
// confined served nothing.
TEST(SessionStatus, TheConfinementIsSaid)
{
    constexpr session_outcome confined = session_outcome::ran_into_confinement;
    // These rows take a raw wait status and the expected kind directly. Their statuses come from
    // the reserved exit codes or from limit signals, not from any dialogue result.
    struct confinement_case {
        const char* label;
        int wait_status;
        session_outcome kind;
        std::string outcome;
        std::string reason;
        std::string token;
    };
    // SIGXCPU, SIGXFSZ and SIGSYS, used as bare wait statuses, stand for deaths by those signals.
    // Their reasons name the signal in parentheses, unlike the exit status of a refused call.
    const confinement_case table[] = {
        {"RefusedCall", W_EXITCODE(refused_call_exit_status(), 0), confined,
         "ran into its confinement", "a system call outside its allow-list", "confinement"},
        {"Unconfined", W_EXITCODE(unconfined_exit_status(), 0), session_outcome::unconfined,
         "not served: it could not be confined", "", "unconfined"},
        {"CpuTime", SIGXCPU, confined, "ran into its confinement", "its CPU time (SIGXCPU)",
         "confinement"},
        {"FileSize", SIGXFSZ, confined, "ran into its confinement", "its file size limit (SIGXFSZ)",
         "confinement"},
        {"RefusedCallUnhandled", SIGSYS, confined, "ran into its confinement",
         "a system call outside its allow-list (SIGSYS)", "confinement"},
    };
    // SCOPED_TRACE tags every failure inside the loop with the row's label.
    for (const auto& row : table) {
        SCOPED_TRACE(row.label);
        const session_report report = report_of(row.wait_status);
        EXPECT_EQ(report.outcome, row.outcome);
        EXPECT_EQ(report.reason, row.reason);
        EXPECT_EQ(report.token, row.token);
        EXPECT_EQ(report.kind, row.kind);
    }
    // Neither is any status of a dialogue.
    for (const int status : {refused_call_exit_status(), unconfined_exit_status()}) {
        // The two reserved exit codes must differ from every code a dialogue can produce.
        // Otherwise report_of could not tell a confined or unconfined end apart from a dialogue's
        // end.
        EXPECT_NE(status, session_exit_status({refused}));
        EXPECT_NE(status, session_exit_status({granted}));
        EXPECT_NE(status, session_exit_status({reward_unreadable, 0}));
        EXPECT_NE(status, session_exit_status({output_lost, 0}));
        // Reasons from -4 to 119 cover zero, a few negative values and the errno range that the
        // last test round-trips.
        for (int reason = -4; reason < 120; ++reason) {
            EXPECT_NE(status, session_exit_status({reward_unreadable, reason})) << reason;
            EXPECT_NE(status, session_exit_status({output_lost, reason})) << reason;
        }
    }
}

// A wait status that is no session's end (a stopped process's) is unknown.
TEST(SessionStatus, AWaitStatusNoSessionEndsWithIsUnknown)
{
    // W_STOPCODE builds the status of a stopped process, (signal << 8) | 0x7f. It is neither a
    // normal exit nor a death by a signal.
    const session_report report = report_of(W_STOPCODE(SIGSTOP));
    EXPECT_EQ(std::string(report.outcome), "ended with an unknown status");
    EXPECT_EQ(std::string(report.token), "unknown-status");
    EXPECT_EQ(std::string(report.reason), "-1");
}

// Every errno value a session may report comes back as itself.
TEST(SessionStatus, EveryErrnoValueComesBack)
{
    // Every errno value from 1 to 119 must survive the round trip through the exit code. Reward
    // reasons come back prefixed with "flag.txt: ", while output reasons come back as the bare
    // strerror text.
    for (int error = 1; error < 120; ++error) {
        SCOPED_TRACE(error);
        EXPECT_EQ(
            std::string(
                report_of(W_EXITCODE(session_exit_status({reward_unreadable, error}), 0)).reason),
            std::string("flag.txt: ") + std::strerror(error));
        EXPECT_EQ(
            std::string(report_of(W_EXITCODE(session_exit_status({output_lost, error}), 0)).reason),
            std::strerror(error));
    }
}

} // namespace
