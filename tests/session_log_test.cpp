// The daemon's log on a pipe, as it is on a terminal's or a supervisor's:
// the drops it writes one by one and those it sums up, the lines it could
// not write and when it says so, how soon it tries again, and the prefix
// that the journal does without. Its clock is given as the daemon's loop
// gives it, so nothing here waits.

#include "session_log.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Standard error is a pipe of the test's own while this lives; the test
// reads what reached it.
class stderr_on_pipe {
  public:
    // A pipe as small as the kernel makes them, so that a few dozen lines
    // fill it.
    stderr_on_pipe()
    {
        int ends[2] = {-1, -1};
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        read_end_ = ends[0];
        EXPECT_GT(fcntl(read_end_, F_SETPIPE_SZ, 4096), 0);
        EXPECT_EQ(fcntl(read_end_, F_SETFL, O_NONBLOCK), 0);
        saved_ = dup(STDERR_FILENO);
        EXPECT_EQ(dup2(ends[1], STDERR_FILENO), STDERR_FILENO);
        close(ends[1]);
    }
    ~stderr_on_pipe()
    {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(read_end_);
    }
    stderr_on_pipe(const stderr_on_pipe&) = delete;
    stderr_on_pipe& operator=(const stderr_on_pipe&) = delete;

    // Takes what has reached the pipe since the last call, and adds it to
    // what was read.
    const std::string& read()
    {
        char buffer[4096];
        for (ssize_t got = 0; (got = ::read(read_end_, buffer, sizeof buffer)) > 0;) {
            received_.append(buffer, static_cast<std::size_t>(got));
        }
        return received_;
    }

  private:
    int read_end_ = -1;
    int saved_ = -1;
    std::string received_;
};

// JOURNAL_STREAM as a row wants it while this lives, and as it was after.
class journal_stream_variable {
  public:
    explicit journal_stream_variable(const std::optional<std::string>& value)
    {
        const char* before = std::getenv("JOURNAL_STREAM");
        if (before != nullptr) {
            before_ = before;
        }
        set(value);
    }
    ~journal_stream_variable() { set(before_); }
    journal_stream_variable(const journal_stream_variable&) = delete;
    journal_stream_variable& operator=(const journal_stream_variable&) = delete;

  private:
    static void set(const std::optional<std::string>& value)
    {
        if (value) {
            setenv("JOURNAL_STREAM", value->c_str(), 1);
        } else {
            unsetenv("JOURNAL_STREAM");
        }
    }
    std::optional<std::string> before_;
};

// Far enough ahead that whatever the log gathered is due.
milliseconds later_than_anything_due()
{
    return monotonic_now() + 60'000;
}

peer_address loopback_peer()
{
    sockaddr_storage storage{};
    auto& address = reinterpret_cast<sockaddr_in&>(storage);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(4000);
    return peer_of(storage);
}

int count_of(const std::string& text, const std::string& part)
{
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Lines of about a hundred bytes, numbered, many more than the pipe and
// the log's own room hold together; nobody reads them meanwhile.
constexpr int flood_lines = 1000;
void flood(session_log& log)
{
    const std::string padding(80, '.');
    for (int index = 0; index < flood_lines; ++index) {
        log_line(log, ("flood line " + std::to_string(index) + " " + padding).c_str());
    }
}

// 25 drops at one instant: twenty lines, and once the second is over the
// other five on one line, with no further drop to set it off.
TEST(SessionLog, WritesTwentyDropsASecondAndSumsUpTheRest)
{
    stderr_on_pipe output;
    session_log log = open_session_log();
    const milliseconds now = monotonic_now();
    for (int index = 0; index < 25; ++index) {
        log_drop(log, loopback_peer(), "dropped for load", now);
    }
    log_what_is_due(log, now + 1000);
    log_what_is_due(log, later_than_anything_due());
    std::string expected;
    for (int index = 0; index < 20; ++index) {
        expected += "guichetd: session from 127.0.0.1:4000: dropped for load (0.000 s)\n";
    }
    expected += "guichetd: 5 more connections dropped in one second\n";
    EXPECT_EQ(output.read(), expected);
}

// The sum of the numbers before a part of the text, on each line with it.
int sum_before(const std::string& text, const std::string& part)
{
    int sum = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        const auto start = text.rfind(' ', at - 1) + 1;
        sum += std::stoi(text.substr(start, at - start));
    }
    return sum;
}

// The count of the lines that found no room is told once the log takes
// lines again. The last of them can only be told by the loop's own turn:
// no other line comes after them.
TEST(SessionLog, TellsTheLinesLostWithoutALaterLine)
{
    stderr_on_pipe output;
    session_log log = open_session_log();
    flood(log);
    // Each turn the pipe is emptied, and the log writes what is due: a
    // while later each time, as it waits between tries of a stalled log.
    // A turn writes a pipe's worth at least, so these are plenty.
    milliseconds now = later_than_anything_due();
    for (int turn = 0; turn < 100; ++turn) {
        output.read();
        now += 10'000;
        log_what_is_due(log, now);
    }
    const std::string& received = output.read();
    const std::string told = " log lines lost: the log was not taking them\n";
    const int lost = sum_before(received, told);
    EXPECT_GT(lost, 0);
    EXPECT_EQ(count_of(received, "guichetd: flood line ") + lost, flood_lines) << received;
    ASSERT_GE(received.size(), told.size());
    EXPECT_EQ(received.substr(received.size() - told.size()), told) << "the last lines lost";
}

// A log that takes nothing is tried again a while later, not at every
// turn of the loop: the loop would spin.
TEST(SessionLog, WaitsAWhileBeforeTryingAStalledLogAgain)
{
    stderr_on_pipe output;
    session_log log = open_session_log();
    flood(log);
    const milliseconds now = later_than_anything_due();
    log_what_is_due(log, now);
    // A tenth of a second is far from a spin, and far less than the wait.
    EXPECT_GE(log_wants_time_in(log, now), 100);
    EXPECT_NE(output.read().find("guichetd: flood line 0 "), std::string::npos);
}

// The journal names the program on each line by itself: on the stream
// that JOURNAL_STREAM names, and only there, lines go without the name.
TEST(SessionLog, LeavesTheProgramsNameToTheJournal)
{
    struct stream_case {
        const char* label;
        // What JOURNAL_STREAM says of standard error, the pipe.
        enum { its_own, another_inode, unset, not_a_stream } variable;
        const char* expected;
    };
    const stream_case table[] = {
        {"NamesStandardError", stream_case::its_own, "a line\n"},
        {"NamesAnotherFile", stream_case::another_inode, "guichetd: a line\n"},
        {"Unset", stream_case::unset, "guichetd: a line\n"},
        {"NotADeviceAndInode", stream_case::not_a_stream, "guichetd: a line\n"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.label);
        stderr_on_pipe output;
        struct stat error_status {};
        ASSERT_EQ(fstat(STDERR_FILENO, &error_status), 0);
        const std::string device = std::to_string(error_status.st_dev) + ":";
        std::optional<std::string> value;
        switch (row.variable) {
        case stream_case::its_own: value = device + std::to_string(error_status.st_ino); break;
        case stream_case::another_inode:
            value = device + std::to_string(error_status.st_ino + 1);
            break;
        case stream_case::unset: break;
        case stream_case::not_a_stream: value = "journal"; break;
        }
        const journal_stream_variable variable(value);
        session_log log = open_session_log();
        log_line(log, "a line");
        log_what_is_due(log, later_than_anything_due());
        EXPECT_EQ(output.read(), row.expected);
    }
}

} // namespace
