// The daemon's log on a pipe, as it is on a terminal's or a supervisor's,
// and under the journal, on a journal's socket of the test's own: the form
// it chooses by what standard error is, the fields and priority of each
// kind of entry, the drops it writes one by one and those it sums up, the
// entries it could not write and when it says so, how soon it tries again.
// Its clock is given as the daemon's loop gives it, so nothing here waits.

#include "session_log.h"

#include "support/child_process.h"
#include "support/files.h"
#include "support/journal_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;
using namespace test_support;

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

// What JOURNAL_STREAM says when it names standard error, "DEVICE:INODE";
// inode_offset names another file of that device.
std::string stream_of_stderr(unsigned long inode_offset = 0)
{
    struct stat error_status {};
    EXPECT_EQ(fstat(STDERR_FILENO, &error_status), 0);
    return std::to_string(error_status.st_dev) + ":" +
           std::to_string(error_status.st_ino + inode_offset);
}

// A log whose lines the journal takes: standard error is the journal's
// stream, and the journal's socket is the test's own.
class under_journal {
  public:
    under_journal() : variable_(stream_of_stderr()), log_(open_session_log(socket_path().c_str()))
    {
    }
    ~under_journal() { close_session_log(log_); }
    under_journal(const under_journal&) = delete;
    under_journal& operator=(const under_journal&) = delete;

    session_log& log() { return log_; }
    journal_socket& journal() { return journal_; }
    stderr_on_pipe& errors() { return errors_; }

  private:
    std::string socket_path() const { return journal_.path(); }

    temp_dir folder_;
    journal_socket journal_{(folder_.path() / "socket").string()};
    stderr_on_pipe errors_;
    journal_stream_variable variable_;
    session_log log_;
};

// Far enough ahead that whatever the log gathered is due.
milliseconds later_than_anything_due()
{
    return monotonic_now() + 60'000;
}

peer_address peer_at(const char* address, int port)
{
    sockaddr_storage storage{};
    if (std::string(address).find(':') != std::string::npos) {
        auto& ipv6 = reinterpret_cast<sockaddr_in6&>(storage);
        ipv6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, address, &ipv6.sin6_addr);
        ipv6.sin6_port = htons(static_cast<std::uint16_t>(port));
    } else {
        auto& ipv4 = reinterpret_cast<sockaddr_in&>(storage);
        ipv4.sin_family = AF_INET;
        inet_pton(AF_INET, address, &ipv4.sin_addr);
        ipv4.sin_port = htons(static_cast<std::uint16_t>(port));
    }
    return peer_of(storage);
}

// A connection's line as the daemon gives it, from its address's key.
connection_line line_of(const char* address, int port, const char* outcome, const char* reason,
                        const char* told, milliseconds duration)
{
    const peer_address peer = peer_at(address, port);
    return {.peer = peer,
            .source = network_of(peer, peer.family == AF_INET ? 32 : 64),
            .outcome = outcome,
            .reason = reason,
            .told = told,
            .duration = duration};
}

connection_line loopback_drop()
{
    return line_of("127.0.0.1", 4000, "dropped", "no-room", "dropped for load", 0);
}

int count_of(const std::string& text, const std::string& part)
{
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The sum of the counts of lines lost that a text tells.
long lines_lost_told(const std::string& text)
{
    const std::regex told(R"((\d+) log lines? lost: the log was not taking them)");
    long sum = 0;
    for (auto match = std::sregex_iterator(text.begin(), text.end(), told);
         match != std::sregex_iterator(); ++match) {
        sum += std::stol((*match)[1].str());
    }
    return sum;
}

// Lines of about a hundred bytes, numbered, many more than the pipe and
// the log's own room hold together; nobody reads them meanwhile.
constexpr int flood_lines = 1000;
void flood(session_log& log)
{
    const std::string padding(80, '.');
    for (int index = 0; index < flood_lines; ++index) {
        log_line(log, log_priority::info,
                 ("flood line " + std::to_string(index) + " " + padding).c_str());
    }
}

// Drops at one instant: twenty lines, and once the second is over the
// others on one line, with no further drop to set it off.
TEST(SessionLog, WritesTwentyDropsASecondAndSumsUpTheRest)
{
    struct drops_case {
        int drops;
        const char* sum;
    };
    for (const auto& [drops, sum] : {drops_case{25, "guichetd: 5 more connections dropped"},
                                     drops_case{21, "guichetd: 1 more connection dropped"}}) {
        SCOPED_TRACE(drops);
        stderr_on_pipe output;
        session_log log = open_session_log();
        const milliseconds now = monotonic_now();
        for (int index = 0; index < drops; ++index) {
            log_drop(log, loopback_drop(), now);
        }
        log_what_is_due(log, now + 1000);
        log_what_is_due(log, later_than_anything_due());
        std::string expected;
        for (int index = 0; index < 20; ++index) {
            expected += "guichetd: session from 127.0.0.1:4000: dropped for load (0.000 s)\n";
        }
        expected += std::string(sum) + " in one second\n";
        EXPECT_EQ(output.read(), expected);
    }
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
    const long lost = lines_lost_told(received);
    EXPECT_GT(lost, 0);
    EXPECT_EQ(count_of(received, "guichetd: flood line ") + lost, flood_lines) << received;
    const std::string told = " lost: the log was not taking them\n";
    ASSERT_GE(received.size(), told.size());
    EXPECT_EQ(received.substr(received.size() - told.size()), told) << "the last lines lost";
}

// One line lost is one line.
TEST(SessionLog, TellsOneLineLostAsOne)
{
    stderr_on_pipe output;
    session_log log = open_session_log();
    const std::string line(200, 'x');
    // Standard error full, and the log's room: the next line is lost.
    while (log.gathered_size + line.size() + 16 <= sizeof log.gathered) {
        log_line(log, log_priority::info, line.c_str());
    }
    log_line(log, log_priority::info, line.c_str());
    ASSERT_EQ(log.lines_lost, 1U);
    milliseconds now = later_than_anything_due();
    for (int turn = 0; turn < 100; ++turn) {
        output.read();
        now += 10'000;
        log_what_is_due(log, now);
    }
    EXPECT_EQ(count_of(output.read(), "guichetd: 1 log line lost: the log was not taking them\n"),
              1);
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

// The form follows what standard error is: the journal's stream that
// JOURNAL_STREAM names, and only that, sends entries to the journal's
// socket; without the socket, lines go to standard error with their
// priority, and the journal names the program itself. Anything else gets
// plain lines.
TEST(SessionLog, ChoosesItsFormByWhatStandardErrorIs)
{
    struct form_case {
        const char* label;
        // What JOURNAL_STREAM says of standard error, the pipe.
        enum { its_own, another_inode, unset, not_a_stream } variable;
        bool with_socket;
        const char* on_stderr;
        int entries;
    };
    const form_case table[] = {
        {"UnderTheJournal", form_case::its_own, true, "", 1},
        {"UnderTheJournalWithoutItsSocket", form_case::its_own, false,
         "<4>journal socket {socket}: No such file or directory: lines go to standard error, "
         "without their fields\n<5>a line\n",
         0},
        {"NamesAnotherFile", form_case::another_inode, true, "guichetd: a line\n", 0},
        {"Unset", form_case::unset, true, "guichetd: a line\n", 0},
        {"NotADeviceAndInode", form_case::not_a_stream, true, "guichetd: a line\n", 0},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.label);
        temp_dir folder;
        const std::string path = (folder.path() / "socket").string();
        std::optional<journal_socket> journal;
        if (row.with_socket) {
            journal.emplace(path);
            ASSERT_TRUE(journal->bound());
        }
        stderr_on_pipe output;
        std::optional<std::string> value;
        switch (row.variable) {
        case form_case::its_own: value = stream_of_stderr(); break;
        case form_case::another_inode: value = stream_of_stderr(1); break;
        case form_case::unset: break;
        case form_case::not_a_stream: value = "journal"; break;
        }
        const journal_stream_variable variable(value);
        session_log log = open_session_log(path.c_str());
        log_line(log, log_priority::notice, "a line");
        log_what_is_due(log, later_than_anything_due());
        close_session_log(log);
        EXPECT_EQ(output.read(),
                  std::regex_replace(row.on_stderr, std::regex("\\{socket\\}"), path));
        if (journal) {
            const auto& entries = journal->read();
            ASSERT_EQ(static_cast<int>(entries.size()), row.entries);
            if (row.entries > 0) {
                EXPECT_EQ(entries[0]["MESSAGE"], "a line");
            }
        }
    }
}

using fields = std::vector<std::pair<std::string, std::string>>;

// Each kind of entry, with exactly its fields, in the order they are sent.
struct entry_case {
    const char* label;
    std::function<void(session_log&)> write;
    fields expected;
};

void PrintTo(const entry_case& row, std::ostream* stream)
{
    *stream << row.label;
}

class JournalEntries : public testing::TestWithParam<entry_case> {};

TEST_P(JournalEntries, CarryTheirFieldsAndPriority)
{
    under_journal journal;
    GetParam().write(journal.log());
    log_what_is_due(journal.log(), later_than_anything_due());
    const auto& entries = journal.journal().read();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_TRUE(entries[0].well_formed) << journal.journal().datagrams()[0];
    EXPECT_EQ(entries[0].fields, GetParam().expected);
    EXPECT_EQ(journal.errors().read(), "") << "a line went to standard error too";
}

fields own_line(const char* priority, const char* message)
{
    return {{"PRIORITY", priority}, {"SYSLOG_IDENTIFIER", "guichetd"}, {"MESSAGE", message}};
}

fields connection_fields(const char* message, fields of_its_own)
{
    fields all = own_line("6", message);
    all.insert(all.end(), of_its_own.begin(), of_its_own.end());
    return all;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, JournalEntries,
    testing::Values(
        entry_case{"InfoLine",
                   [](session_log& log) { log_line(log, log_priority::info, "penalty box: x"); },
                   own_line("6", "penalty box: x")},
        entry_case{"NoticeLine",
                   [](session_log& log) { log_line(log, log_priority::notice, "started: x"); },
                   own_line("5", "started: x")},
        entry_case{"WarningLine",
                   [](session_log& log) {
                       log_line(log, log_priority::warning, "flag.txt: No such file");
                   },
                   own_line("4", "flag.txt: No such file")},
        entry_case{"ErrorLine",
                   [](session_log& log) { log_line(log, log_priority::error, "poll: x"); },
                   own_line("3", "poll: x")},
        entry_case{"Granted",
                   [](session_log& log) {
                       log_connection(
                           log, line_of("192.0.2.7", 41234, "granted", nullptr, "granted", 3412));
                   },
                   connection_fields("session from 192.0.2.7:41234: granted (3.412 s)",
                                     {{"GUICHET_PEER", "192.0.2.7:41234"},
                                      {"GUICHET_SOURCE", "192.0.2.7/32"},
                                      {"GUICHET_OUTCOME", "granted"},
                                      {"GUICHET_DURATION_MS", "3412"}})},
        entry_case{"OutputLostWithItsReason",
                   [](session_log& log) {
                       log_connection(log, line_of("192.0.2.8", 40100, "output-lost", "Broken pipe",
                                                   "output lost: Broken pipe", 2));
                   },
                   connection_fields("session from 192.0.2.8:40100: output lost: Broken pipe "
                                     "(0.002 s)",
                                     {{"GUICHET_PEER", "192.0.2.8:40100"},
                                      {"GUICHET_SOURCE", "192.0.2.8/32"},
                                      {"GUICHET_OUTCOME", "output-lost"},
                                      {"GUICHET_REASON", "Broken pipe"},
                                      {"GUICHET_DURATION_MS", "2"}})},
        entry_case{"DropFromIPv6",
                   [](session_log& log) {
                       log_drop(log,
                                line_of("2001:db8::7", 50110, "dropped", "address-cap",
                                        "dropped over the cap of its address 2001:db8::/64", 0),
                                monotonic_now());
                   },
                   connection_fields("session from [2001:db8::7]:50110: dropped over the cap of "
                                     "its address 2001:db8::/64 (0.000 s)",
                                     {{"GUICHET_PEER", "[2001:db8::7]:50110"},
                                      {"GUICHET_SOURCE", "2001:db8::/64"},
                                      {"GUICHET_OUTCOME", "dropped"},
                                      {"GUICHET_REASON", "address-cap"},
                                      {"GUICHET_DURATION_MS", "0"}})}),
    [](const auto& row_info) { return std::string(row_info.param.label); });

// A value with a newline goes in the protocol's binary-safe form: the name,
// a newline, the size in 64 bits little-endian, the value, a newline. The
// other fields keep the plain form.
TEST(JournalEntry, AValueWithANewlineGoesInTheBinarySafeForm)
{
    under_journal journal;
    log_line(journal.log(), log_priority::info, "two\nlines");
    log_what_is_due(journal.log(), later_than_anything_due());
    const auto& entries = journal.journal().read();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(journal.journal().datagrams()[0], "PRIORITY=6\nSYSLOG_IDENTIFIER=guichetd\nMESSAGE\n"
                                                "\x09\x00\x00\x00\x00\x00\x00\x00two\nlines\n"s);
    EXPECT_TRUE(entries[0].well_formed);
    EXPECT_EQ(entries[0]["MESSAGE"], "two\nlines");
}

// Entries wait for a moment to go out together: none is sent before it is
// due, and then all of them are.
TEST(JournalEntry, ABurstGoesOutTogetherOnceDue)
{
    under_journal journal;
    for (int index = 0; index < 10; ++index) {
        log_line(journal.log(), log_priority::info, ("burst " + std::to_string(index)).c_str());
    }
    const milliseconds now = monotonic_now();
    log_what_is_due(journal.log(), now);
    EXPECT_EQ(journal.journal().read().size(), 0U) << "sent before it was due";
    EXPECT_GT(log_wants_time_in(journal.log(), now), 0);
    log_what_is_due(journal.log(), later_than_anything_due());
    const auto& entries = journal.journal().read();
    ASSERT_EQ(entries.size(), 10U);
    for (int index = 0; index < 10; ++index) {
        EXPECT_EQ(entries[static_cast<std::size_t>(index)]["MESSAGE"],
                  "burst " + std::to_string(index));
    }
}

// A journal that takes nothing (its socket's queue full) never holds the
// log up: what finds no room is counted, and the count is told, as a
// warning, once the journal takes entries again; every line is sent or
// counted, and the last entry is the last count.
TEST(JournalEntry, AStalledJournalNeverBlocksAndTheLinesLostAreTold)
{
    under_journal journal;
    journal.journal().fill();
    flood(journal.log());
    ASSERT_GT(journal.log().lines_lost, 0U) << "the journal took everything";
    milliseconds now = later_than_anything_due();
    for (int turn = 0; turn < 100; ++turn) {
        journal.journal().read();
        now += 10'000;
        log_what_is_due(journal.log(), now);
    }
    const auto& entries = journal.journal().read();
    ASSERT_FALSE(entries.empty());
    long lost = 0;
    int flood_entries = 0;
    for (const auto& entry : entries) {
        if (entry["MESSAGE"].rfind("flood line ", 0) == 0) {
            ++flood_entries;
            continue;
        }
        EXPECT_EQ(entry["PRIORITY"], "4") << entry["MESSAGE"];
        lost += lines_lost_told(entry["MESSAGE"]);
    }
    EXPECT_GT(lost, 0);
    EXPECT_EQ(flood_entries + lost, flood_lines);
    EXPECT_GT(lines_lost_told(entries.back()["MESSAGE"]), 0) << "the last lines lost";
    EXPECT_EQ(journal.errors().read(), "");
}

// A journal whose socket was made anew (its service restarted, and the
// socket with it) is reached at the same path again: nothing is lost.
TEST(JournalEntry, AJournalSocketMadeAnewIsReachedAgain)
{
    temp_dir folder;
    const std::string path = (folder.path() / "socket").string();
    std::optional<journal_socket> journal(std::in_place, path);
    stderr_on_pipe output;
    const journal_stream_variable variable(stream_of_stderr());
    session_log log = open_session_log(path.c_str());
    log_line(log, log_priority::info, "before");
    log_what_is_due(log, later_than_anything_due());
    ASSERT_EQ(journal->read().size(), 1U);
    journal.reset();
    journal.emplace(path);
    log_line(log, log_priority::info, "after");
    log_what_is_due(log, later_than_anything_due());
    const auto& entries = journal->read();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0]["MESSAGE"], "after");
    EXPECT_EQ(log.lines_lost, 0U);
    close_session_log(log);
    EXPECT_EQ(output.read(), "");
}

// Where sendmmsg is not to be had (an old kernel, a strict system call
// filter), entries go one a call, all the same: in a child of the test's,
// under a filter that refuses it.
TEST(JournalEntry, WithoutSendmmsgEntriesGoOneByOne)
{
    under_journal journal;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!refuse_system_call(__NR_sendmmsg)) {
            _exit(2);
        }
        for (int index = 0; index < 3; ++index) {
            log_line(journal.log(), log_priority::info, ("one " + std::to_string(index)).c_str());
        }
        log_what_is_due(journal.log(), later_than_anything_due());
        _exit(journal.log().gathered_size == 0 && journal.log().lines_lost == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
        GTEST_SKIP() << "no system call filter here";
    }
    EXPECT_EQ(status, 0);
    const auto& entries = journal.journal().read();
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(entries[2]["MESSAGE"], "one 2");
}

// Without the journal's socket, lines go to standard error with the
// priority that the journal's stream reads; said once.
TEST(SessionLog, WithoutTheJournalsSocketLinesCarryTheirPriority)
{
    temp_dir folder;
    stderr_on_pipe output;
    const journal_stream_variable variable(stream_of_stderr());
    const std::string missing = (folder.path() / "no-socket").string();
    session_log log = open_session_log(missing.c_str());
    log_line(log, log_priority::notice, "started: x");
    log_connection(log, line_of("192.0.2.7", 41234, "granted", nullptr, "granted", 3412));
    log_line(log, log_priority::warning, "flag.txt: No such file or directory");
    log_what_is_due(log, later_than_anything_due());
    EXPECT_EQ(output.read(), "<4>journal socket " + missing +
                                 ": No such file or directory: lines go to standard error, "
                                 "without their fields\n"
                                 "<5>started: x\n"
                                 "<6>session from 192.0.2.7:41234: granted (3.412 s)\n"
                                 "<4>flag.txt: No such file or directory\n");
}

} // namespace
