// The serving daemon as built, without systemd: its command line, and a few
// sessions through --listen, so that the daemon's own loop runs under the
// sanitizers too. The daemon as deployed is the deployed suite's.

#include "support/child_process.h"
#include "support/contact.h"
#include "support/dialogue_texts.h"
#include "support/files.h"
#include "support/journal_socket.h"
#include "support/loopback.h"
#include "support/notification_socket.h"
#include "support/probe_port.h"
#include "support/proxy_headers.h"
#include "support/served_session.h"
#include "support/visible.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace test_support;

const std::string usage = "Usage: guichetd [--listen ADDRESS:PORT]...";

// The command line alone: what the daemon writes, and how it exits.
TEST(Invocation, ExitsAsCommandsDo)
{
    struct invocation {
        const char* label;
        std::vector<std::string> arguments;
        int expected_status;
        // The start of what it writes on standard output, and on standard error.
        std::string output_begins;
        std::string errors_begin;
        // Nothing else is written: no usage after an error of the file.
        bool errors_whole = false;
    };
    const std::vector<invocation> table = {
        {"Help", {"--help"}, 0, usage, ""},
        {"Version", {"--version"}, 0, "guichetd " GUICHET_VERSION "\n", ""},
        {"UnknownOption", {"--verbose"}, 2, "", "guichetd: unknown option '--verbose'\n" + usage},
        {"BadValue",
         {"--deadline=soon"},
         2,
         "",
         "guichetd: --deadline wants a whole number from 1 to 86400, not 'soon'\n" + usage},
        {"NothingToListenOn",
         {},
         1,
         "",
         "guichetd: nothing to listen on: start it from its socket unit, or give --listen\n"},
        // An address of a documentation range, which no host here has.
        {"UnbindableAddress",
         {"--listen=192.0.2.1:4141"},
         1,
         "",
         "guichetd: --listen 192.0.2.1:4141: Cannot assign requested address\n",
         true},
        {"UnbindableProbeAddress",
         {"--health", "192.0.2.1:8081"},
         1,
         "",
         "guichetd: --health 192.0.2.1:8081: Cannot assign requested address\n",
         true},
        {"MissingConfigurationFile",
         {"--config=missing.conf"},
         2,
         "",
         "guichetd: missing.conf: No such file or directory\n",
         true},
        {"BadConfigurationFile",
         {"--config=bad.conf"},
         2,
         "",
         "guichetd: bad.conf:2: unknown key 'verbose'\n",
         true},
    };
    temp_dir folder;
    write_file(folder.path() / "bad.conf", "deadline = 5\nverbose = yes\n");
    for (const auto& row : table) {
        SCOPED_TRACE(row.label);
        std::vector<std::string> argv{GUICHET_DAEMON};
        argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
        child_process daemon(argv, folder.path());
        daemon.output().close_input();
        EXPECT_TRUE(daemon.output().read_to_end(10s));
        EXPECT_TRUE(daemon.errors().read_to_end(10s));
        EXPECT_EQ(daemon.wait(10s), row.expected_status);
        EXPECT_EQ(daemon.output().received().rfind(row.output_begins, 0), 0U)
            << daemon.output().received();
        EXPECT_EQ(daemon.errors().received().rfind(row.errors_begin, 0), 0U)
            << daemon.errors().received();
        if (row.errors_whole) {
            EXPECT_EQ(daemon.errors().received(), row.errors_begin);
        }
    }
}

const std::string reward_line = "daemon reward line\n";

class ListeningDaemon : public testing::Test {
  protected:
    void start(const std::vector<std::string>& options, launch_options launch = {},
               bool with_reward = true)
    {
        if (with_reward) {
            write_file(folder_.path() / "flag.txt", reward_line);
        }
        port_ = free_loopback_port();
        ASSERT_GT(port_, 0);
        std::vector<std::string> argv = wrapper_;
        argv.insert(argv.end(), {program_, "--listen", "127.0.0.1:" + std::to_string(port_)});
        // "{port}" in an option stands for the port of 127.0.0.1.
        for (std::string option : options) {
            const auto at = option.find("{port}");
            if (at != std::string::npos) {
                option.replace(at, 6, std::to_string(port_));
            }
            argv.push_back(option);
        }
        daemon_ = std::make_unique<child_process>(argv, folder_.path(), launch);
        // A session that has had its first prompt: a connection closed at
        // once would be refused before any session, by chance.
        for (int tries = 0; tries < 200; ++tries) {
            if (open_session(port_, "127.0.0.99")) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        FAIL() << "guichetd never listened on port " << port_;
    }

    // The session of the probe that found the daemon listening is over.
    void await_probe() { ASSERT_TRUE(daemon_->errors().await("session from 127.0.0.99:", 10s)); }

    // start, with the probe port on a port of its own.
    void start_probed(std::vector<std::string> options, launch_options launch = {},
                      bool with_reward = true)
    {
        probe_port_ = free_loopback_port();
        ASSERT_GT(probe_port_, 0);
        options.push_back("--health=127.0.0.1:" + std::to_string(probe_port_));
        start(options, launch, with_reward);
    }

    http_answer ask(const std::string& path, const std::string& source = "") const
    {
        return ask_probe_port(probe_port_, get_request(path), source);
    }

    // /metrics, read back; a failure of the rows when it is not clean.
    exposition scrape() const
    {
        const http_answer answer = ask("/metrics");
        EXPECT_EQ(answer.failure, "");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.headers.contains("content-type") ? answer.headers.at("content-type")
                                                          : std::string("none"),
                  "text/plain; version=0.0.4");
        exposition parsed = parse_exposition(answer.body);
        for (const auto& problem : parsed.problems) {
            ADD_FAILURE() << problem;
        }
        return parsed;
    }

    // /metrics once every session process is reaped (or the last try's).
    exposition scrape_once_no_session_runs() const
    {
        exposition parsed;
        for (int tries = 0; tries < 200; ++tries) {
            parsed = scrape();
            if (parsed.value("guichetd_session_processes") == 0) {
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        return parsed;
    }

    // Stops the daemon and returns its exit status; log gets what it logged.
    int stop(std::string& log, int signal_number = SIGTERM)
    {
        kill(daemon_->pid(), signal_number);
        daemon_->errors().read_to_end(30s);
        log = daemon_->errors().received();
        return daemon_->wait(30s);
    }

    // The daemon's session processes, as the kernel lists its children.
    std::vector<pid_t> sessions() const
    {
        const std::string pid = std::to_string(daemon_->pid());
        std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
        std::vector<pid_t> pids;
        for (pid_t child = 0; children >> child;) {
            pids.push_back(child);
        }
        return pids;
    }

    // Whether a session from source whose client never speaks is ended,
    // within a while.
    bool idle_session_ends(const std::string& source, std::chrono::milliseconds within)
    {
        const auto idle = open_session(port_, source);
        return idle && idle->read_to_end(within);
    }

    // A session from source whose client has had its refusal, and keeps
    // the connection open; nullptr when it did not come to that.
    std::unique_ptr<conversation> refused_and_kept_open(const std::string& source)
    {
        auto session = open_session(port_, source);
        if (session) {
            session->send("Ana\nwrong\n");
            if (!session->await(refused, 10s)) {
                session.reset();
            }
        }
        return session;
    }

    session_plan plan(const std::string& name, bool right_password, const std::string& source)
    {
        return {.port = port_,
                .source = source,
                .name = name,
                .right_password = right_password,
                .reward_line = reward_line};
    }

    // The daemon's own path, as it is started by it and executes it again.
    std::string program_ = GUICHET_DAEMON;
    temp_dir folder_;
    int port_ = 0;
    int probe_port_ = 0;
    std::unique_ptr<child_process> daemon_;
    // What the daemon is started through, if anything.
    std::vector<std::string> wrapper_;
};

int count_matches(const std::string& text, const std::string& pattern)
{
    const std::regex expression(pattern);
    return static_cast<int>(std::distance(
        std::sregex_iterator(text.begin(), text.end(), expression), std::sregex_iterator()));
}

// The sum of the numbers that a pattern's first group catches in text.
long sum_of(const std::string& text, const std::string& pattern)
{
    const std::regex expression(pattern);
    long sum = 0;
    for (auto match = std::sregex_iterator(text.begin(), text.end(), expression);
         match != std::sregex_iterator(); ++match) {
        sum += std::stol((*match)[1].str());
    }
    return sum;
}

// Addresses of blocks of their own, as players from many networks come.
std::string address_of(int index)
{
    return "127." + std::to_string(1 + index % 250) + "." + std::to_string(index / 250) + ".1";
}

void expect_exact(const session_record& record)
{
    ASSERT_EQ(record.failure, "") << visible(record.received);
    EXPECT_EQ(visible(record.received), visible(record.expected));
    EXPECT_FALSE(record.reset) << "the connection ended in a reset";
}

int count_of(const std::string& text, const std::string& part)
{
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(ListeningDaemon, ServesCapsAndStopsInOrder)
{
    start({"--max-per-source=2", "--deadline=30"});
    const auto refused_session = run_session(plan("Ana", false, "127.0.0.2"));
    const auto granted_session = run_session(plan("Bob", true, "127.0.0.2"));
    for (const auto& record : {refused_session, granted_session}) {
        ASSERT_EQ(record.failure, "") << visible(record.received);
        EXPECT_EQ(visible(record.received), visible(record.expected));
        EXPECT_FALSE(record.reset);
    }

    // Two sessions held from one address: a third from it is closed at once,
    // and the held ones may still finish after the daemon is told to stop.
    auto held = hold_sessions(port_, "127.0.0.3", 2);
    ASSERT_EQ(held.size(), 2U);
    EXPECT_EQ(first_contact(port_, "127.0.0.3"), greeting_kind::closed_without_a_byte);
    kill(daemon_->pid(), SIGTERM);
    for (auto& session : held) {
        session->send("late\nwrong\n");
        ASSERT_TRUE(session->read_to_end(10s));
        EXPECT_EQ(visible(session->received()), visible(opening("late\n") + refused));
    }
    held.clear();
    EXPECT_TRUE(daemon_->errors().read_to_end(30s));
    EXPECT_EQ(daemon_->wait(30s), 0);

    const std::string& log = daemon_->errors().received();
    EXPECT_EQ(count_of(log, ": refused ("), 3) << log;
    EXPECT_EQ(count_of(log, ": granted ("), 1) << log;
    EXPECT_EQ(count_of(log, "session from 127.0.0.3:"), 3) << log;
    EXPECT_EQ(count_of(log, ": dropped over the cap of its address 127.0.0.3/32 ("), 1) << log;
    // The probe that waited for the daemon to listen was a session too.
    EXPECT_EQ(count_of(log, "guichetd: stopped: 5 sessions served (1 granted, 3 refused), 1 "
                            "connection dropped\n"),
              1)
        << log;
    EXPECT_EQ(log.find("Ana"), std::string::npos) << "a name reached the log";
}

TEST_F(ListeningDaemon, EndsAnIdleSessionAtItsDeadline)
{
    start({"--deadline=1"});
    EXPECT_TRUE(idle_session_ends("127.0.0.4", 10s)) << "the session outlived its deadline";
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(count_of(log, "session from 127.0.0.4:"), 1) << log;
    EXPECT_EQ(count_of(log, ": timed out (1."), 1) << log;
}

// Lingering after the verdict is not part of the deadline: a client that
// got its reward just before the deadline and keeps its side open is logged
// as a winner.
TEST_F(ListeningDaemon, LogsTheVerdictOfAClientThatLingersPastTheDeadline)
{
    start({"--deadline=2"});
    auto winner = plan("late", true, "127.0.0.5");
    // The verdict comes at 1.2 s; the client keeps its side open, so the
    // session reads on for 1 s or more, past the deadline.
    winner.pause_before_name = std::chrono::milliseconds(1200);
    winner.linger_after_end = 3s;
    expect_exact(run_session(winner));
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(count_matches(log, R"(session from 127\.0\.0\.5:\d+: granted \((\d+)\.\d{3} s\))"), 1)
        << log;
    EXPECT_EQ(count_of(log, "timed out"), 0) << log;
}

// The duration in the line of the session from source (an IPv4 address)
// that ended with outcome; -1 when there is no such line.
double seconds_logged(const std::string& log, const std::string& source, const std::string& outcome)
{
    const std::string address = std::regex_replace(source, std::regex(R"(\.)"), R"(\.)");
    std::smatch found;
    if (!std::regex_search(log, found,
                           std::regex("session from " + address + R"(:\d+: )" + outcome +
                                      R"( \((\d+\.\d{3}) s\))"))) {
        return -1;
    }
    return std::stod(found[1].str());
}

// A client's pause is in the logged duration, which is never shorter than
// what the session lived.
TEST_F(ListeningDaemon, LogsHowLongTheSessionLasted)
{
    start({});
    auto slow = plan("slow", false, "127.0.0.6");
    slow.pause_before_name = std::chrono::milliseconds(500);
    expect_exact(run_session(slow));
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_GE(seconds_logged(log, "127.0.0.6", "refused"), 0.5) << log;
}

// A process the test traces, stopped; let go at the end of the scope.
class held_process {
  public:
    explicit held_process(pid_t pid) : pid_(pid) {}
    ~held_process() { release(); }
    held_process(const held_process&) = delete;
    held_process& operator=(const held_process&) = delete;
    void release()
    {
        if (pid_ > 0) {
            ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_;
};

// Waits for the daemon, traced, to stop at its next fork, and returns the
// new process; signals that stop it meanwhile go on to it. -1 when it
// stopped otherwise.
pid_t await_fork(pid_t daemon)
{
    for (;;) {
        int status = 0;
        if (waitpid(daemon, &status, __WALL) != daemon || !WIFSTOPPED(status)) {
            return -1;
        }
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_FORK << 8))) {
            unsigned long child = 0;
            ptrace(PTRACE_GETEVENTMSG, daemon, nullptr, &child);
            return static_cast<pid_t>(child);
        }
        const int signal_number = status >> 16 == 0 ? WSTOPSIG(status) : 0;
        ptrace(PTRACE_CONT, daemon, nullptr, signal_number);
    }
}

// The duration runs from before the session's process starts. Held at its
// fork for a second, while the session runs and ends, the daemon logs the
// session as a second long at least. (The fork itself takes less than the
// log's millisecond: without the hold no row could tell.)
TEST_F(ListeningDaemon, CountsTheDurationFromBeforeTheFork)
{
    start({});
    await_probe();
    if (ptrace(PTRACE_SEIZE, daemon_->pid(), nullptr, PTRACE_O_TRACEFORK) != 0) {
        GTEST_SKIP() << "the daemon cannot be traced here: " << std::strerror(errno);
    }
    held_process daemon(daemon_->pid());
    session_record record;
    std::thread client([&] { record = run_session(plan("held", false, "127.0.0.27")); });
    const pid_t session = await_fork(daemon_->pid());
    if (session > 0) {
        // The session starts traced and stopped: it goes on by itself.
        int status = 0;
        waitpid(session, &status, __WALL);
        ptrace(PTRACE_DETACH, session, nullptr, nullptr);
    }
    client.join();
    ASSERT_GT(session, 0) << "the daemon did not fork for the session";
    std::this_thread::sleep_for(1s);
    daemon.release();
    expect_exact(record);
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_GE(seconds_logged(log, "127.0.0.27", "refused"), 1.0) << log;
}

TEST_F(ListeningDaemon, ALostOutputIsOneLineWithItsReason)
{
    start({});
    // Gone once its session has started, with the rest of the dialogue
    // still to write.
    ASSERT_TRUE(open_session(port_, "127.0.0.7"));
    // The next session shows that the lost one is over and logged.
    expect_exact(run_session(plan("after", false, "127.0.0.8")));
    std::string log;
    ASSERT_EQ(stop(log), 0);
    EXPECT_EQ(
        count_matches(
            log, R"(session from 127\.0\.0\.7:\d+: output lost: [A-Z][a-z ]+ \(\d+\.\d{3} s\)\n)"),
        1)
        << log;
    EXPECT_EQ(count_of(log, "session from 127.0.0.7:"), 1) << log;
    EXPECT_EQ(count_of(log, "guichet:"), 0) << "a session wrote a line of its own:\n" << log;
}

TEST_F(ListeningDaemon, AMissingRewardIsSaidAtStartAndInTheWinnersLine)
{
    start({}, {}, false);
    const auto record = run_session(plan("Ana", true, "127.0.0.9"));
    ASSERT_EQ(record.failure, "");
    EXPECT_EQ(visible(record.received), visible(opening("Ana\n") + welcome));
    std::string log;
    ASSERT_EQ(stop(log), 0);
    // Said at start: in the line that starts the log, and on one of its own.
    EXPECT_TRUE(std::regex_search(
        log, std::regex("^guichetd: started: [^\n]*; reward unreadable: flag\\.txt: No such file "
                        "or directory\n"
                        "guichetd: flag\\.txt: No such file or directory: a right password will "
                        "get no reward\n")))
        << log;
    EXPECT_EQ(
        count_matches(
            log,
            R"(session from 127\.0\.0\.9:\d+: reward unreadable: flag\.txt: No such file or directory \()"),
        1)
        << log;
    EXPECT_EQ(count_of(log, "guichet:"), 0) << log;
}

// Probes have a port of their own, answered by the daemon itself: each
// path its answer, never a session, never a line.
TEST_F(ListeningDaemon, AnswersEachPathOnTheProbePort)
{
    ASSERT_NO_FATAL_FAILURE(start_probed({}));
    struct path_case {
        const char* request;
        int status;
        std::string body;
    };
    const path_case rows[] = {
        {"GET /live HTTP/1.1\r\nHost: x\r\n\r\n", 200, "live\n"},
        {"GET /ready HTTP/1.1\r\nHost: x\r\n\r\n", 200, "ready\n"},
        {"GET /ready HTTP/1.0\r\n\r\n", 200, "ready\n"},
        {"HEAD /ready HTTP/1.1\r\n\r\n", 200, ""},
        {"GET /flag.txt HTTP/1.1\r\n\r\n", 404, "not found\n"},
        {"GET / HTTP/1.1\r\n\r\n", 404, "not found\n"},
        {"GET /ready\r\n\r\n", 400, "bad request\n"},
        {"Ana\nwrong\n\n", 400, "bad request\n"},
        {"POST /ready HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", 405, "method not allowed\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request);
        const http_answer answer = ask_probe_port(probe_port_, row.request);
        ASSERT_EQ(answer.failure, "");
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(answer.body, row.body);
        EXPECT_EQ(answer.headers.at("content-type"), "text/plain; charset=utf-8");
        EXPECT_FALSE(answer.reset) << "the connection ended in a reset";
    }
    const exposition metrics = scrape();
    EXPECT_EQ(metrics.value("guichetd_probes_answered_total"), std::size(rows) + 1);
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(count_matches(log, R"(session from 127\.0\.0\.1:)"), 0) << log;
    EXPECT_EQ(count_of(log, "stopped: 1 session served (0 granted, 0 refused), 0 connections "
                            "dropped"),
              1)
        << "only the startup probe of the players' port is a session:\n"
        << log;
}

// Readiness follows the reward file, looked at once a second at most: 503
// and why for each way it can give a winner nothing, 200 again once it is
// back; liveness says 200 all along.
TEST_F(ListeningDaemon, ReadinessFollowsTheRewardFile)
{
    ASSERT_NO_FATAL_FAILURE(start_probed({}));
    const auto reward = folder_.path() / "flag.txt";
    struct reward_case {
        const char* label;
        std::function<void()> spoil;
        std::string why;
    };
    const reward_case rows[] = {
        {"missing", [&] { std::filesystem::remove(reward); }, "No such file or directory"},
        {"empty", [&] { write_file(reward, ""); }, "no line to read"},
        {"first line empty", [&] { write_file(reward, "\nsecond\n"); }, "the first line is empty"},
        {"a folder",
         [&] {
             std::filesystem::remove(reward);
             std::filesystem::create_directory(reward);
         },
         "Is a directory"},
        {"a pipe",
         [&] {
             std::filesystem::remove(reward);
             ASSERT_EQ(mkfifo(reward.c_str(), 0600), 0);
         },
         "not a regular file"},
    };
    // The answer to /ready once it is expected, within a generous while.
    const auto ready_answer = [&](int status, const std::string& body) {
        http_answer answer;
        for (int tries = 0; tries < 200; ++tries) {
            answer = ask("/ready");
            if (answer.status == status && answer.body == body) {
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        return answer;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        row.spoil();
        const http_answer not_ready = ready_answer(503, "not ready: flag.txt: " + row.why + "\n");
        EXPECT_EQ(not_ready.status, 503);
        EXPECT_EQ(not_ready.body, "not ready: flag.txt: " + row.why + "\n");
        EXPECT_EQ(ask("/live").status, 200);
        std::filesystem::remove(reward);
        write_file(reward, reward_line);
        EXPECT_EQ(ready_answer(200, "ready\n").status, 200);
    }
    std::string log;
    EXPECT_EQ(stop(log), 0);
}

// A daemon started without its reward is not ready from the first probe.
TEST_F(ListeningDaemon, IsNotReadyFromTheStartWithoutItsReward)
{
    ASSERT_NO_FATAL_FAILURE(start_probed({}, {}, false));
    const http_answer answer = ask("/ready");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, "not ready: flag.txt: No such file or directory\n");
    EXPECT_EQ(ask("/live").status, 200);
}

// Once told to stop, the daemon is not ready, and still live, while a
// session drains; the probe port closes when it exits.
TEST_F(ListeningDaemon, StoppingIsNotReadyAndStillLive)
{
    ASSERT_NO_FATAL_FAILURE(start_probed({}));
    await_probe();
    auto held = hold_sessions(port_, "127.0.0.40", 1);
    ASSERT_EQ(held.size(), 1U);
    kill(daemon_->pid(), SIGTERM);
    ASSERT_TRUE(daemon_->errors().await("stopping: 1 live session may finish", 10s));
    const http_answer ready = ask("/ready");
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.body, "stopping\n");
    EXPECT_EQ(ask("/live").status, 200);
    EXPECT_EQ(scrape().value("guichetd_sessions_live"), 1);
    held[0]->send("late\nwrong\n");
    ASSERT_TRUE(held[0]->read_to_end(10s));
    EXPECT_EQ(visible(held[0]->received()), visible(opening("late\n") + refused));
    EXPECT_TRUE(daemon_->errors().read_to_end(30s));
    EXPECT_EQ(daemon_->wait(30s), 0);
    EXPECT_LT(connect_loopback(probe_port_), 0) << "the probe port outlived the daemon";
}

// Far more probes than the daemon ever answered at once before, at once
// from many addresses and then one after another: every one is answered.
TEST_F(ListeningDaemon, AnswersEveryProbeAtOnceAndInARow)
{
    constexpr int at_once = 24;
    constexpr int in_a_row = 100;
    ASSERT_NO_FATAL_FAILURE(start_probed({}));
    std::vector<std::unique_ptr<conversation>> probes;
    for (int index = 0; index < at_once; ++index) {
        const int fd = connect_loopback(probe_port_, "127.0.41." + std::to_string(index + 1));
        ASSERT_GE(fd, 0) << index;
        probes.push_back(std::make_unique<conversation>(fd, fd));
    }
    for (auto& probe : probes) {
        probe->send(get_request("/ready"));
    }
    for (auto& probe : probes) {
        ASSERT_TRUE(probe->read_to_end(10s));
        EXPECT_EQ(probe->received().substr(0, 17), "HTTP/1.0 200 OK\r\n");
    }
    for (int index = 0; index < in_a_row; ++index) {
        ASSERT_EQ(ask("/live").status, 200) << index;
    }
    const exposition metrics = scrape();
    EXPECT_EQ(metrics.value("guichetd_probes_answered_total"), at_once + in_a_row + 1);
    EXPECT_EQ(metrics.value("guichetd_probe_connections_shed_total", {{"reason", "gave_way"}}), 0);
}

// Clients that hold the probe port open from many addresses, and a loop
// that connects and closes as fast as it can: probes from an address of
// their own get their 200 all the same, every one. The attack goes on
// until the probes are done, and has filled the table meanwhile.
TEST_F(ListeningDaemon, HoldersAndAConnectFloodNeverKeepAProbeFromItsAnswer)
{
    constexpr int probes = 40;
    // Each address holds as many as the daemon lets one client hold; in
    // all twice its probe table.
    constexpr int holder_addresses = 16;
    constexpr int held_per_address = 8;
    ASSERT_NO_FATAL_FAILURE(start_probed({}));
    std::atomic<bool> attacking{true};
    std::atomic<long> held_connections{0};
    std::atomic<long> flood_connections{0};
    std::thread holders([&] {
        std::vector<int> held(static_cast<std::size_t>(holder_addresses) * held_per_address, -1);
        while (attacking) {
            for (std::size_t index = 0; index < held.size() && attacking; ++index) {
                pollfd ended{held[index], POLLIN, 0};
                if (held[index] >= 0 && poll(&ended, 1, 0) == 1) {
                    close(held[index]);
                    held[index] = -1;
                }
                if (held[index] < 0) {
                    held[index] = connect_loopback(
                        probe_port_, "127.0.42." + std::to_string(1 + index % holder_addresses));
                    held_connections += held[index] >= 0;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        for (const int fd : held) {
            if (fd >= 0) {
                close(fd);
            }
        }
    });
    std::thread flood([&] {
        while (attacking) {
            const int fd = connect_loopback(probe_port_, "127.0.43.1");
            if (fd >= 0) {
                close(fd);
                ++flood_connections;
            }
        }
    });
    // The table is full before the probes start.
    bool full = false;
    for (int tries = 0; tries < 3000 && !full; ++tries) {
        full =
            scrape().value("guichetd_probe_connections_shed_total", {{"reason", "gave_way"}}) >= 1;
        if (!full) {
            std::this_thread::sleep_for(10ms);
        }
    }
    std::string failures;
    for (int index = 0; index < probes; ++index) {
        const http_answer answer = ask("/ready");
        if (answer.status != 200 || answer.body != "ready\n") {
            failures += std::to_string(index) + ": " + std::to_string(answer.status) + " " +
                        answer.failure + "\n";
        }
    }
    attacking = false;
    holders.join();
    flood.join();
    EXPECT_TRUE(full) << "the holders never filled the probe table";
    EXPECT_EQ(failures, "") << "probes without their 200";
    EXPECT_GT(held_connections, holder_addresses * held_per_address);
    EXPECT_GT(flood_connections, 0);
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(count_of(log, "session from 127.0.4"), 0) << log;
}

// An address that floods the probe port is refused there, and there
// alone, for the penalty: before the handshake where the kernel takes the
// daemon's filter, right after the accept where it does not (as for a
// process without CAP_NET_ADMIN). Probes from its neighbours and from
// everybody else are answered all along, and it is still served on the
// players' port. The flood goes on until the daemon says it boxed it.
struct probe_flood_case {
    const char* label;
    bool run_as_nobody;
    const char* means;
    contact boxed_contact;
};

void PrintTo(const probe_flood_case& row, std::ostream* out)
{
    *out << row.label;
}

class ProbeFloodTest : public ListeningDaemon,
                       public testing::WithParamInterface<probe_flood_case> {};

TEST_P(ProbeFloodTest, AnAddressThatFloodsTheProbePortIsRefusedThereAlone)
{
    const probe_flood_case& row = GetParam();
    if (geteuid() != 0) {
        GTEST_SKIP() << "the kernel takes a socket filter with CAP_NET_ADMIN alone here, and "
                        "running the daemon as another user needs root";
    }
    std::filesystem::permissions(folder_.path(), std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::group_exec |
                                                     std::filesystem::perms::others_exec);
    ASSERT_NO_FATAL_FAILURE(start_probed({"--penalty=600"}, {.run_as_nobody = row.run_as_nobody}));
    const std::string flooder = "127.0.44.1";
    const std::string boxed_line = "penalty box: 127.0.44.1/32 refused on the probe port " +
                                   std::string(row.means) +
                                   " for 600 s: 256 connections within 1 s";
    std::atomic<bool> attacking{true};
    std::thread flood([&] {
        while (attacking) {
            try_contact(probe_port_, flooder, 200ms, 0ms);
        }
    });
    const bool boxed = daemon_->errors().await(boxed_line, 60s);
    attacking = false;
    flood.join();
    ASSERT_TRUE(boxed) << daemon_->errors().received();

    EXPECT_EQ(try_contact(probe_port_, flooder, 500ms, 10s, get_request("/live")),
              row.boxed_contact);
    EXPECT_EQ(ask("/ready").status, 200);
    EXPECT_EQ(ask("/live", "127.0.44.2").status, 200) << "a neighbour of the flooder";
    expect_exact(run_session(plan("Ana", false, flooder)));
    const exposition metrics = scrape();
    EXPECT_EQ(metrics.value("guichetd_probe_addresses_boxed_total"), 1);
    EXPECT_EQ(metrics.value("guichetd_probe_box_addresses"), 1);
    EXPECT_GE(metrics.value("guichetd_probe_connections_shed_total", {{"reason", "refused"}}), 1);
    EXPECT_EQ(metrics.value("guichetd_networks_boxed_total"), 0) << "the players' box";
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(count_of(log, boxed_line), 1) << log;
    EXPECT_EQ(count_of(log, "penalty filter:"), row.run_as_nobody ? 1 : 0) << log;
    EXPECT_EQ(count_matches(log, R"(session from 127\.0\.44\.1:\d+: refused)"), 1) << log;
    if (row.run_as_nobody) {
        EXPECT_GE(
            sum_of(
                log,
                R"(127\.0\.44\.1/32 let out of the probe port: (\d+) connections? refused right after the accept)"),
            1)
            << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProbeFloodTest,
    testing::Values(probe_flood_case{"FilterTaken", false, "before the handshake",
                                     contact::no_handshake},
                    probe_flood_case{"FilterRefused", true, "right after the accept",
                                     contact::closed_without_a_byte}),
    [](const testing::TestParamInfo<probe_flood_case>& row) { return row.param.label; });

// /metrics counts what the daemon did: the sessions driven here, by how
// they ended, the connections dropped, by why, and their durations; its
// totals are those of the stop's line.
TEST_F(ListeningDaemon, MetricsCountTheSessionsDriven)
{
    ASSERT_NO_FATAL_FAILURE(start_probed(
        {"--max-per-source=1", "--deadline=2", "--max-sessions=64", "--drop-from=48"}));
    // The session that found the daemon listening is counted already.
    const exposition before = scrape_once_no_session_runs();
    ASSERT_EQ(before.value("guichetd_session_processes"), 0);
    // Each try that the clock cut short is one more session, ended as
    // output lost.
    int cut_short = 0;
    for (int index = 0; index < 2; ++index) {
        const session_record win =
            run_session(plan("win", true, "127.0.44." + std::to_string(index + 1)));
        expect_exact(win);
        cut_short += win.connections - 1;
    }
    for (int index = 0; index < 3; ++index) {
        expect_exact(run_session(plan("lose", false, "127.0.45." + std::to_string(index + 1))));
    }
    ASSERT_TRUE(open_session(port_, "127.0.46.1")) << "gone once its session has started";
    EXPECT_TRUE(idle_session_ends("127.0.47.1", 30s));
    const auto held = open_session(port_, "127.0.48.1");
    ASSERT_TRUE(held);
    for (int index = 0; index < 2; ++index) {
        EXPECT_EQ(first_contact(port_, "127.0.48.1"), greeting_kind::closed_without_a_byte);
    }
    EXPECT_EQ(scrape().value("guichetd_sessions_live"), 1);
    held->send("held\nwrong\n");
    ASSERT_TRUE(held->read_to_end(10s));
    struct expected_count {
        const char* name;
        std::map<std::string, std::string> labels;
        double added;
    };
    const double sessions = 8 + cut_short;
    const expected_count rows[] = {
        {"guichetd_sessions_started_total", {}, sessions},
        {"guichetd_sessions_ended_total", {{"outcome", "granted"}}, 2},
        {"guichetd_sessions_ended_total", {{"outcome", "refused"}}, 4},
        {"guichetd_sessions_ended_total", {{"outcome", "output_lost"}}, 1.0 + cut_short},
        {"guichetd_sessions_ended_total", {{"outcome", "timed_out"}}, 1},
        {"guichetd_sessions_ended_total", {{"outcome", "gave_way"}}, 0},
        {"guichetd_connections_dropped_total", {{"reason", "address_cap"}}, 2},
        {"guichetd_connections_dropped_total", {{"reason", "address_rate"}}, 0},
        {"guichetd_session_duration_seconds_count", {}, sessions},
        {"guichetd_session_duration_seconds_bucket", {{"le", "120"}}, sessions},
    };
    // Once every session is reaped.
    exposition after;
    for (int tries = 0; tries < 200; ++tries) {
        after = scrape();
        if (after.value("guichetd_session_processes") == 0 &&
            after.value("guichetd_session_duration_seconds_count") ==
                before.value("guichetd_session_duration_seconds_count") + sessions) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name + (row.labels.empty() ? "" : " " + row.labels.begin()->second));
        EXPECT_EQ(after.value(row.name, row.labels) - before.value(row.name, row.labels),
                  row.added);
    }
    // The one that timed out lived its 2 s.
    EXPECT_GE(after.value("guichetd_session_duration_seconds_sum") -
                  before.value("guichetd_session_duration_seconds_sum"),
              2.0);
    EXPECT_EQ(after.value("guichetd_sessions_live"), 0);
    EXPECT_EQ(after.value("guichetd_sessions_max"), 64);
    EXPECT_EQ(after.value("guichetd_log_lines_lost_total"), 0);
    std::string log;
    EXPECT_EQ(stop(log), 0);
    const auto count = [&](const std::string& name, const std::string& label = "",
                           const std::string& value = "") {
        return std::to_string(static_cast<long>(
            label.empty() ? after.sum(name) : after.value(name, {{label, value}})));
    };
    const std::string stopped =
        "stopped: " + count("guichetd_sessions_ended_total") + " sessions served (" +
        count("guichetd_sessions_ended_total", "outcome", "granted") + " granted, " +
        count("guichetd_sessions_ended_total", "outcome", "refused") + " refused), " +
        count("guichetd_connections_dropped_total") + " connections dropped";
    EXPECT_EQ(count_of(log, stopped), 1) << stopped << "\n" << log;
}

// The probe socket that the service manager passes under the name
// "health", beside the players' socket: probes there, sessions on the other.
TEST(ActivatedDaemon, AnswersProbesOnThePassedSocketNamedHealth)
{
    temp_dir folder;
    write_file(folder.path() / "flag.txt", reward_line);
    const int port = free_loopback_port();
    int probe_port = free_loopback_port();
    while (probe_port == port) {
        probe_port = free_loopback_port();
    }
    child_process activator({SYSTEMD_SOCKET_ACTIVATE, "-l", "127.0.0.1:" + std::to_string(port),
                             "-l", "127.0.0.1:" + std::to_string(probe_port),
                             "--fdname=guichet.socket:health", GUICHET_DAEMON},
                            folder.path());
    const auto first = open_session_in_tries(port, "127.0.0.2", 200, std::chrono::milliseconds(25));
    ASSERT_TRUE(first) << "nothing served on the players' socket";
    const http_answer ready = ask_probe_port(probe_port, get_request("/ready"));
    EXPECT_EQ(ready.failure, "");
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.body, "ready\n");
    first->send("Ana\nwrong\n");
    ASSERT_TRUE(first->read_to_end(10s));
    kill(activator.pid(), SIGTERM);
    EXPECT_TRUE(activator.errors().read_to_end(30s));
    EXPECT_EQ(activator.wait(30s), 0);
    EXPECT_EQ(count_of(activator.errors().received(), "stopped: 1 session served"), 1)
        << activator.errors().received();
}

// Started by systemd's own activation tool, which passes the listening
// socket as the service manager does.
TEST(ActivatedDaemon, ServesOnThePassedSocket)
{
    temp_dir folder;
    write_file(folder.path() / "flag.txt", reward_line);
    const int port = free_loopback_port();
    ASSERT_GT(port, 0);
    child_process activator(
        {SYSTEMD_SOCKET_ACTIVATE, "-l", "127.0.0.1:" + std::to_string(port), GUICHET_DAEMON},
        folder.path());
    const auto first = open_session_in_tries(port, "127.0.0.2", 200, std::chrono::milliseconds(25));
    ASSERT_TRUE(first) << "nothing served on the passed socket";
    first->send("Ana\nwrong\n");
    ASSERT_TRUE(first->read_to_end(10s));
    EXPECT_EQ(visible(first->received()), visible(opening("Ana\n") + refused));
    const session_record bob = run_session({.port = port,
                                            .source = "127.0.0.3",
                                            .name = "Bob",
                                            .right_password = true,
                                            .reward_line = reward_line});
    expect_exact(bob);
    kill(activator.pid(), SIGTERM);
    EXPECT_TRUE(activator.errors().read_to_end(30s));
    EXPECT_EQ(activator.wait(30s), 0);
    EXPECT_EQ(count_of(activator.errors().received(), "session from 127.0.0.3:"), bob.connections)
        << activator.errors().received();
    EXPECT_EQ(count_of(activator.errors().received(), ": granted ("), 1)
        << activator.errors().received();
}

// A line of /proc/PID/status ("SigBlk", say), as the kernel shows it.
std::string status_line(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":\t", 0) == 0) {
            return line;
        }
    }
    return field + ": not shown";
}

// A set of signals as /proc/PID/status shows one.
std::string mask_line(const std::string& field, std::initializer_list<int> signal_numbers)
{
    unsigned long long mask = 0;
    for (const int signal_number : signal_numbers) {
        mask |= 1ULL << static_cast<unsigned>(signal_number - 1);
    }
    char line[64];
    std::snprintf(line, sizeof line, "%s:\t%016llx", field.c_str(), mask);
    return line;
}

// A parent that ignored SIGCHLD and SIGALRM and blocked every signal: the
// daemon starts from the defaults all the same. It blocks its own signals,
// which it reads from a descriptor, and no other: a signal left blocked
// would never have its default action, and its sessions, which unblock
// every signal, could not show it. Sessions are reaped (more than a
// source's cap of them, one after another), the deadline holds, and
// SIGTERM stops it.
TEST_F(ListeningDaemon, StartsFromTheDefaultSignalsWhateverItInherits)
{
    start({"--deadline=1", "--max-per-source=2"}, {.hostile_signals = true});
    EXPECT_EQ(status_line(daemon_->pid(), "SigBlk"),
              mask_line("SigBlk", {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}));
    EXPECT_EQ(status_line(daemon_->pid(), "SigIgn"), mask_line("SigIgn", {SIGPIPE}));
    for (int round = 0; round < 6; ++round) {
        expect_exact(run_session(plan("round", false, "127.0.0.10")));
    }
    EXPECT_TRUE(idle_session_ends("127.0.0.11", 30s)) << "the session outlived its deadline";
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(count_of(log, ": refused ("), 6) << log;
    EXPECT_EQ(count_matches(
                  log, R"(session from 127\.0\.0\.11:\d+: timed out \(([1-9]|\d\d+)\.\d{3} s\))"),
              1)
        << log;
}

TEST_F(ListeningDaemon, SignalsThatChangeNothingLeaveItServing)
{
    start({});
    for (const int signal_number : {SIGUSR1, SIGUSR2}) {
        kill(daemon_->pid(), signal_number);
        ASSERT_TRUE(daemon_->errors().await(
            std::string("SIG") + sigabbrev_np(signal_number) + ": nothing to do; ", 10s));
        expect_exact(run_session(plan("still", false, "127.0.0.12")));
    }
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(count_of(log, "session from 127.0.0.12:"), 2) << log;
}

// The configuration file, as a reload reads it: in the daemon's folder.
class ReloadingDaemon : public ListeningDaemon {
  protected:
    void configure(const std::string& text) { write_file(folder_.path() / "guichetd.conf", text); }
    void start_configured(const std::string& text, const std::vector<std::string>& options = {})
    {
        configure(text);
        std::vector<std::string> all{"--config=guichetd.conf"};
        all.insert(all.end(), options.begin(), options.end());
        start(all);
        await_probe();
    }
    // Sends SIGHUP and waits for what the daemon says of it.
    bool reload_says(const std::string& text)
    {
        kill(daemon_->pid(), SIGHUP);
        return daemon_->errors().await(text, 30s);
    }
    // Where the kernel says the daemon's program is.
    std::string program_running() const
    {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/" + std::to_string(daemon_->pid()) + "/exe",
                                             error)
            .string();
    }
    // The daemon, copied to the folder, so that a row can replace it.
    void use_a_copy()
    {
        program_ = (folder_.path() / "guichetd").string();
        std::filesystem::copy_file(GUICHET_DAEMON, program_);
    }
};

// A reload applies a new cap of the file to the next connection, while a
// session that started before goes on, and ends with its line.
TEST_F(ReloadingDaemon, AppliesANewCapToTheNextConnectionWhileALiveSessionGoesOn)
{
    start_configured("max-per-source = 2\n");
    auto held = hold_sessions(port_, "127.0.0.30", 1);
    ASSERT_EQ(held.size(), 1U);
    configure("# one each\nmax-per-source = 1\n");
    ASSERT_TRUE(reload_says("reloaded: guichetd " GUICHET_VERSION " took over 1 live session;"))
        << daemon_->errors().received();
    EXPECT_EQ(first_contact(port_, "127.0.0.30"), greeting_kind::closed_without_a_byte);
    expect_exact(run_session(plan("other", false, "127.0.0.31")));
    held[0]->send("late\nwrong\n");
    ASSERT_TRUE(held[0]->read_to_end(10s));
    EXPECT_EQ(visible(held[0]->received()), visible(opening("late\n") + refused));
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(count_of(log, "reload: guichetd.conf is sound; executing " + program_ +
                                " again in place, with 1 live session\n"),
              1)
        << log;
    EXPECT_EQ(count_of(log, ": dropped over the cap of its address 127.0.0.30/32 ("), 1) << log;
    EXPECT_EQ(count_matches(log, R"(session from 127\.0\.0\.30:\d+: refused \()"), 1) << log;
}

// The counts go on across a reload, every one of them, and so does the
// probe port: the new image answers there, with the old image's counts.
TEST_F(ReloadingDaemon, TheCountsAndTheProbePortGoOnAcrossAReload)
{
    probe_port_ = free_loopback_port();
    ASSERT_NO_FATAL_FAILURE(start_configured(
        "max-per-source = 1\n", {"--health=127.0.0.1:" + std::to_string(probe_port_)}));
    expect_exact(run_session(plan("win", true, "127.0.0.32")));
    expect_exact(run_session(plan("lose", false, "127.0.0.33")));
    {
        const auto held = open_session(port_, "127.0.0.34");
        ASSERT_TRUE(held);
        EXPECT_EQ(first_contact(port_, "127.0.0.34"), greeting_kind::closed_without_a_byte);
        held->send("held\nwrong\n");
        ASSERT_TRUE(held->read_to_end(10s));
    }
    const exposition before = scrape_once_no_session_runs();
    ASSERT_EQ(before.value("guichetd_session_processes"), 0);
    ASSERT_TRUE(reload_says("reloaded: ")) << daemon_->errors().received();
    const exposition after = scrape();
    for (const char* name :
         {"guichetd_sessions_started_total", "guichetd_sessions_ended_total",
          "guichetd_connections_dropped_total", "guichetd_session_duration_seconds",
          "guichetd_networks_boxed_total"}) {
        const metric_family* old_family = before.family(name);
        ASSERT_NE(old_family, nullptr) << name;
        for (const metric_sample& sample : old_family->samples) {
            SCOPED_TRACE(sample.name + (sample.labels.empty()
                                            ? std::string()
                                            : " " + sample.labels.begin()->second));
            EXPECT_EQ(after.value(sample.name, sample.labels), sample.value);
        }
    }
    EXPECT_EQ(after.value("guichetd_sessions_ended_total", {{"outcome", "granted"}}), 1);
    EXPECT_EQ(after.value("guichetd_connections_dropped_total", {{"reason", "address_cap"}}), 1);
    EXPECT_GT(after.value("guichetd_probes_answered_total"),
              before.value("guichetd_probes_answered_total"));
    EXPECT_EQ(ask("/ready").status, 200);
}

// A file with an error is refused whole: no line of it applies, the
// settings in force stay, the program is not executed again, and one line
// names the file, the line and the key.
TEST_F(ReloadingDaemon, RefusesAFileWithAnErrorAndKeepsTheSettingsInForce)
{
    start_configured("max-per-source = 2\n");
    configure("max-per-source = 1\ndeadline = 5\nverbose = yes\n");
    ASSERT_TRUE(reload_says("guichetd: reload refused: guichetd.conf:3: unknown key 'verbose'; "
                            "the settings in force stay\n"))
        << daemon_->errors().received();
    const auto held = hold_sessions(port_, "127.0.0.32", 2);
    EXPECT_EQ(held.size(), 2U);
    EXPECT_EQ(first_contact(port_, "127.0.0.32"), greeting_kind::closed_without_a_byte);
    for (const auto& session : held) {
        session->send("late\nwrong\n");
        ASSERT_TRUE(session->read_to_end(10s));
    }
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(count_of(log, "reloaded:"), 0) << log;
    EXPECT_EQ(count_of(log, "executing"), 0) << log;
}

// The new image takes over the old one's sessions, which stay its
// children: one held across the reload ends with its own outcome, and a
// duration from its true start; the counts go on. The program is the one
// now at the daemon's path: an upgrade's.
TEST_F(ReloadingDaemon, KeepsAnOldSessionThatGetsItsLineFromTheNewProgram)
{
    use_a_copy();
    start_configured("");
    auto held = open_session(port_, "127.0.0.33");
    ASSERT_TRUE(held);
    // The session started before its first prompt came.
    const auto started = std::chrono::steady_clock::now();
    const std::vector<pid_t> before = sessions();
    ASSERT_EQ(before.size(), 1U);
    // An upgrade puts a new file at the path.
    const std::string upgraded = program_ + ".new";
    std::filesystem::copy_file(GUICHET_DAEMON, upgraded);
    std::filesystem::rename(upgraded, program_);
    EXPECT_NE(program_running(), program_);
    ASSERT_TRUE(reload_says("reloaded: ")) << daemon_->errors().received();
    EXPECT_EQ(program_running(), program_);
    EXPECT_EQ(sessions(), before);
    held->send("kept\nwrong\n");
    ASSERT_TRUE(held->read_to_end(10s));
    const double lived =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(visible(held->received()), visible(opening("kept\n") + refused));
    const session_record after = run_session(plan("after", true, "127.0.0.34"));
    expect_exact(after);
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(
        count_of(
            log,
            "took over 1 live session; 1 live session, 1 served (0 granted, 0 refused), 0 dropped"),
        1)
        << log;
    // Never shorter than what the test saw of it.
    EXPECT_GE(seconds_logged(log, "127.0.0.33", "refused"), lived - 0.001) << log;
    // The probe before the reload, the held session and the one after
    // (with the tries the clock cut short).
    EXPECT_EQ(count_of(log, "stopped: " + std::to_string(2 + after.connections) +
                                " sessions served (1 granted, 1 refused), 0 connections dropped"),
              1)
        << log;
}

// When the program cannot be executed again, the daemon says so and serves
// on as it was, its sessions with it.
TEST_F(ReloadingDaemon, ServesOnAsBeforeWhenItsProgramCannotBeExecuted)
{
    use_a_copy();
    start_configured("");
    auto held = open_session(port_, "127.0.0.35");
    ASSERT_TRUE(held);
    std::filesystem::remove(program_);
    ASSERT_TRUE(reload_says("guichetd: reload: cannot execute " + program_ +
                            ": No such file or directory; serving on as before\n"))
        << daemon_->errors().received();
    expect_exact(run_session(plan("after", false, "127.0.0.36")));
    held->send("kept\nwrong\n");
    ASSERT_TRUE(held->read_to_end(10s));
    EXPECT_EQ(visible(held->received()), visible(opening("kept\n") + refused));
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(count_of(log, "reloaded:"), 0) << log;
    EXPECT_EQ(count_of(log, "stopped: 3 sessions served"), 1) << log;
}

// The manager hears of each reload, RELOADING=1 with the monotonic time,
// then READY=1: from the new image after a restart in place, from the old
// one after a refusal.
TEST_F(ReloadingDaemon, TellsTheManagerOfEachReload)
{
    notification_socket manager((folder_.path() / "notify").string());
    ASSERT_TRUE(manager.bound()) << manager.name();
    setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
    start_configured("");
    unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(reload_says("reloaded: "));
    configure("deadline = never\n");
    ASSERT_TRUE(reload_says("reload refused: "));
    std::string log;
    EXPECT_EQ(stop(log), 0) << log;
    std::vector<std::string> told = manager.received();
    std::erase_if(told,
                  [](const std::string& datagram) { return datagram.rfind("STATUS=", 0) == 0; });
    const std::regex reloading(R"(RELOADING=1\nMONOTONIC_USEC=\d+)");
    ASSERT_EQ(told.size(), 6U) << testing::PrintToString(told);
    EXPECT_EQ(told[0], "READY=1");
    EXPECT_TRUE(std::regex_match(told[1], reloading)) << told[1];
    EXPECT_EQ(told[2], "READY=1");
    EXPECT_TRUE(std::regex_match(told[3], reloading)) << told[3];
    EXPECT_EQ(told[4], "READY=1");
    EXPECT_EQ(told[5], "STOPPING=1");
}

// A SIGTERM that came while the daemon executed itself again in place is
// pending and blocked in the new image: it is read, and the daemon stops
// in order, rather than being killed by the signal's default action.
TEST_F(ListeningDaemon, ASigtermPendingAtStartIsAStopInOrder)
{
    write_file(folder_.path() / "flag.txt", reward_line);
    child_process daemon(
        {GUICHET_DAEMON, "--listen", "127.0.0.1:" + std::to_string(free_loopback_port())},
        folder_.path(), {.sigterm_pending = true});
    EXPECT_TRUE(daemon.errors().read_to_end(30s));
    EXPECT_EQ(daemon.wait(30s), 0) << daemon.errors().received();
    EXPECT_EQ(count_of(daemon.errors().received(), "guichetd: stopped: "), 1)
        << daemon.errors().received();
}

// On SIGTERM, the stop delay: the manager and the log hear of the stop at
// once, a connection made meanwhile is served, and then the players'
// listeners close while the probe port stays open until the exit. A
// reload is not done once stopping.
TEST_F(ListeningDaemon, ServesAConnectionMadeDuringTheStopDelay)
{
    const int probe_port = free_loopback_port();
    ASSERT_GT(probe_port, 0);
    start({"--stop-delay=4", "--health=127.0.0.1:" + std::to_string(probe_port)});
    await_probe();
    auto held = hold_sessions(port_, "127.0.0.37", 1);
    ASSERT_EQ(held.size(), 1U);
    kill(daemon_->pid(), SIGTERM);
    ASSERT_TRUE(daemon_->errors().await(
        "stopping: 1 live session may finish; new connections are taken for 4 s more\n", 10s))
        << daemon_->errors().received();
    expect_exact(run_session(plan("during", true, "127.0.0.38")));
    kill(daemon_->pid(), SIGHUP);
    ASSERT_TRUE(daemon_->errors().await("SIGHUP: stopping; nothing is reloaded", 10s));
    ASSERT_TRUE(daemon_->errors().await(
        "stopping: the listeners are closed; 1 live session may finish\n", 30s))
        << daemon_->errors().received();
    EXPECT_LT(connect_loopback(port_, "127.0.0.39"), 0) << "a connection was taken after the delay";
    const int fd = connect_loopback(probe_port);
    ASSERT_GE(fd, 0) << "the probe port closed before the exit";
    conversation probe(fd, fd);
    probe.send("GET /live HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(probe.read_to_end(10s));
    EXPECT_EQ(probe.received().rfind("HTTP/1.0 ", 0), 0U) << probe.received();
    held[0]->send("late\nwrong\n");
    ASSERT_TRUE(held[0]->read_to_end(10s));
    EXPECT_TRUE(daemon_->errors().read_to_end(30s));
    EXPECT_EQ(daemon_->wait(30s), 0);
    const std::string& log = daemon_->errors().received();
    EXPECT_EQ(count_matches(log, R"(session from 127\.0\.0\.38:\d+: granted \()"), 1) << log;
    EXPECT_EQ(count_matches(log, R"(session from 127\.0\.0\.37:\d+: refused \()"), 1) << log;
}

// Ctrl-C in a terminal sends SIGINT to the whole foreground group: the
// daemon stops accepting, and the sessions finish all the same.
TEST_F(ListeningDaemon, InterruptOfTheWholeGroupLetsSessionsFinish)
{
    start({}, {.own_process_group = true});
    await_probe();
    auto held = hold_sessions(port_, "127.0.0.13", 2);
    ASSERT_EQ(held.size(), 2U);
    kill(-daemon_->pid(), SIGINT);
    ASSERT_TRUE(daemon_->errors().await("stopping: 2 live sessions may finish", 10s))
        << daemon_->errors().received();
    for (auto& session : held) {
        session->send("late\nwrong\n");
        ASSERT_TRUE(session->read_to_end(10s));
        EXPECT_EQ(visible(session->received()), visible(opening("late\n") + refused));
    }
    EXPECT_TRUE(daemon_->errors().read_to_end(30s));
    EXPECT_EQ(daemon_->wait(30s), 0);
    const std::string& log = daemon_->errors().received();
    EXPECT_EQ(count_of(log, "guichetd: stopped: "), 1) << log;
    EXPECT_EQ(count_matches(log, R"(session from 127\.0\.0\.13:\d+: refused)"), 2) << log;
}

// Once stopping, the daemon listens no more: a new connection is refused
// rather than left waiting in a queue nobody reads.
TEST_F(ListeningDaemon, ListensNoMoreOnceStopping)
{
    start({});
    // The session that found the daemon listening is over, so that the
    // held one is the only one live.
    await_probe();
    auto held = hold_sessions(port_, "127.0.0.14", 1);
    ASSERT_EQ(held.size(), 1U);
    kill(daemon_->pid(), SIGTERM);
    ASSERT_TRUE(daemon_->errors().await("stopping: 1 live session may finish\n", 10s));
    EXPECT_LT(connect_loopback(port_, "127.0.0.15"), 0) << "a connection was taken while stopping";
    held[0]->send("late\nwrong\n");
    ASSERT_TRUE(held[0]->read_to_end(10s));
    EXPECT_TRUE(daemon_->errors().read_to_end(30s));
    EXPECT_EQ(daemon_->wait(30s), 0);
}

// The service manager hears that the daemon is ready, what it is doing,
// and that it is stopping, before its last status and its exit.
TEST_F(ListeningDaemon, TellsTheManagerItIsReadyThenStopping)
{
    notification_socket manager((folder_.path() / "notify").string());
    ASSERT_TRUE(manager.bound()) << manager.name();
    setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
    start({});
    unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(manager.await_datagram(30'000));
    std::string log;
    EXPECT_EQ(stop(log), 0) << log;
    std::vector<std::string> told = manager.received();
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back().rfind("STATUS=", 0), 0U) << told.back();
    std::erase_if(told,
                  [](const std::string& datagram) { return datagram.rfind("STATUS=", 0) == 0; });
    EXPECT_EQ(told, (std::vector<std::string>{"READY=1", "STOPPING=1"}));
}

// A session holds its connection and the log, and nothing else of the
// daemon's: not the listeners, not the other sessions' connections; also
// where the system has no close_range.
TEST_F(ListeningDaemon, ASessionHoldsNoneOfTheDaemonsDescriptors)
{
    for (const bool without_close_range : {false, true}) {
        SCOPED_TRACE(without_close_range ? "without close_range" : "with close_range");
        start(
            {"--listen=[::1]:{port}", "--health=127.0.0.1:" + std::to_string(free_loopback_port())},
            {.without_close_range = without_close_range});
        await_probe();
        const auto held = hold_sessions(port_, "127.0.0.17", 3);
        ASSERT_EQ(held.size(), 3U);
        for (const pid_t session : sessions()) {
            std::error_code error;
            std::vector<std::string> open;
            for (const auto& entry : std::filesystem::directory_iterator(
                     "/proc/" + std::to_string(session) + "/fd", error)) {
                open.push_back(entry.path().filename().string());
            }
            if (error) {
                GTEST_SKIP() << "the descriptors of a session cannot be read here: "
                             << error.message();
            }
            std::sort(open.begin(), open.end());
            EXPECT_EQ(open, (std::vector<std::string>{"0", "1", "2"})) << "session " << session;
        }
        for (const auto& session : held) {
            session->send("Ana\nwrong\n");
            ASSERT_TRUE(session->read_to_end(10s));
            EXPECT_EQ(visible(session->received()), visible(opening("Ana\n") + refused));
        }
        std::string log;
        EXPECT_EQ(stop(log), 0) << log;
    }
}

// A session keeps no signal blocked: SIGTERM ends it, and its line says so.
TEST_F(ListeningDaemon, ASessionEndsOnSigterm)
{
    start({});
    await_probe();
    const auto held = open_session(port_, "127.0.0.16");
    ASSERT_TRUE(held);
    const std::vector<pid_t> children = sessions();
    ASSERT_EQ(children.size(), 1U);
    kill(children[0], SIGTERM);
    EXPECT_TRUE(held->read_to_end(10s)) << "the session outlived SIGTERM";
    ASSERT_TRUE(daemon_->errors().await("session from 127.0.0.16:", 10s));
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(
        count_matches(log, R"(session from 127\.0\.0\.16:\d+: ended by a signal: SIGTERM \()"), 1)
        << log;
}

// What /proc/PID/NAME shows, whole.
std::string proc_text(pid_t pid, const std::string& name)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/" + name);
    std::string text;
    for (std::string line; std::getline(file, line);) {
        text += line + "\n";
    }
    return text;
}

// The soft and hard values of a line of /proc/PID/limits ("Max open
// files", say), as it shows them.
std::string limit_shown(const std::string& limits, const std::string& name)
{
    const auto at = limits.find("\n" + name + " ");
    if (at == std::string::npos) {
        return "not shown";
    }
    std::istringstream fields(limits.substr(at + 1 + name.size()));
    std::string soft;
    std::string hard;
    fields >> soft >> hard;
    return soft + " " + hard;
}

// A session runs confined from its first prompt on: no new privileges, a
// filter of its own, and a session's limits; and its dialogue is the same,
// refused and granted, byte for byte.
TEST_F(ListeningDaemon, ASessionRunsConfined)
{
    start({});
    await_probe();
    auto held = open_session(port_, "127.0.0.34");
    ASSERT_TRUE(held);
    const std::vector<pid_t> children = sessions();
    ASSERT_EQ(children.size(), 1U);
    EXPECT_EQ(status_line(children[0], "NoNewPrivs"), "NoNewPrivs:\t1");
    EXPECT_EQ(status_line(children[0], "Seccomp"), "Seccomp:\t2");
    // Whatever the daemon holds (root's capabilities here, when it runs as
    // root), a session holds none.
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
        EXPECT_EQ(status_line(children[0], set), std::string(set) + ":\t0000000000000000");
    }
    const std::string limits = proc_text(children[0], "limits");
    const std::string address_space = GUICHET_SANITIZED_BUILD ? "unlimited" : "16777216";
    const std::pair<std::string, std::string> rows[] = {
        {"Max processes", "0 0"},  {"Max file size", "0 0"},
        {"Max open files", "8 8"}, {"Max core file size", "0 0"},
        {"Max cpu time", "2 3"},   {"Max address space", address_space + " " + address_space},
    };
    for (const auto& [name, shown] : rows) {
        EXPECT_EQ(limit_shown(limits, name), shown) << limits;
    }
    // The daemon is not confined by it.
    EXPECT_EQ(status_line(daemon_->pid(), "Seccomp"), "Seccomp:\t0");
    held->send("Ana\nwrong\n");
    ASSERT_TRUE(held->read_to_end(10s));
    EXPECT_EQ(visible(held->received()), visible(opening("Ana\n") + refused));
    expect_exact(run_session(plan("Bob", true, "127.0.0.34")));
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(count_matches(log, R"(session from 127\.0\.0\.34:\d+: refused \()"), 1) << log;
    EXPECT_EQ(count_matches(log, R"(session from 127\.0\.0\.34:\d+: granted \()"), 1) << log;
    EXPECT_EQ(count_of(log, "confinement"), 0) << log;
}

// Stops a session where it waits for its client, traced; false when it
// cannot be traced here.
bool stop_session(pid_t session)
{
    int status = 0;
    return ptrace(PTRACE_SEIZE, session, nullptr, PTRACE_O_TRACESYSGOOD) == 0 &&
           ptrace(PTRACE_INTERRUPT, session, nullptr, nullptr) == 0 &&
           waitpid(session, &status, __WALL) == session && WIFSTOPPED(status);
}

// Lets the stopped session go on to its next call, and makes that call the
// one of number instead. The kernel looks at a call's number with the
// session's filter after its tracer has had its say.
bool change_next_call(pid_t session, unsigned long long number)
{
    for (int stops = 0; stops < 8; ++stops) {
        int status = 0;
        if (ptrace(PTRACE_SYSCALL, session, nullptr, nullptr) != 0 ||
            waitpid(session, &status, __WALL) != session || !WIFSTOPPED(status)) {
            return false;
        }
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            user_regs_struct registers{};
            if (ptrace(PTRACE_GETREGS, session, nullptr, &registers) != 0) {
                return false;
            }
            registers.orig_rax = number;
            return ptrace(PTRACE_SETREGS, session, nullptr, &registers) == 0;
        }
    }
    return false;
}

// A session made to try a call its dialogue never makes (the tracer changes
// its read of the name into a socket): the call fails, the session goes on
// with an empty name to its verdict, and its line says it ran into its
// confinement, whatever its verdict was.
TEST_F(ListeningDaemon, ASessionThatRunsIntoItsConfinementSaysSoInItsLine)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "tracing a session that is not dumpable needs root";
    }
    start({});
    await_probe();
    auto held = open_session(port_, "127.0.0.35");
    ASSERT_TRUE(held);
    const std::vector<pid_t> children = sessions();
    ASSERT_EQ(children.size(), 1U);
    ASSERT_TRUE(stop_session(children[0])) << std::strerror(errno);
    const bool changed = change_next_call(children[0], __NR_socket);
    ptrace(PTRACE_DETACH, children[0], nullptr, nullptr);
    ASSERT_TRUE(changed) << std::strerror(errno);
    // The name's read failed: the password's reads the next line.
    held->send("Ana\nwrong\n");
    ASSERT_TRUE(held->read_to_end(10s));
    EXPECT_EQ(visible(held->received()), visible(opening("") + refused));
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(
        count_matches(
            log,
            R"(session from 127\.0\.0\.35:\d+: ran into its confinement: a system call outside its allow-list \(\d+\.\d{3} s\)\n)"),
        1)
        << log;
    EXPECT_EQ(count_matches(log, R"(session from 127\.0\.0\.35:\d+: (refused|granted))"), 0) << log;
}

// A session whose alarm is held off (the tracer blocks SIGALRM; a session
// could do so itself through the return from a signal handler, or lift it,
// which its filter allows) outlives its deadline: the daemon ends it some ten seconds
// later, and its line says it ran into its confinement.
TEST_F(ListeningDaemon, ASessionThatHoldsItsAlarmOffIsEndedByTheDaemon)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "tracing a session that is not dumpable needs root";
    }
    start({"--deadline=1"});
    await_probe();
    auto held = open_session(port_, "127.0.0.36");
    ASSERT_TRUE(held);
    const std::vector<pid_t> children = sessions();
    ASSERT_EQ(children.size(), 1U);
    ASSERT_TRUE(stop_session(children[0])) << std::strerror(errno);
    const std::uint64_t alarm_held = 1ULL << (SIGALRM - 1);
    const long masked = ptrace(PTRACE_SETSIGMASK, children[0], sizeof alarm_held, &alarm_held);
    ptrace(PTRACE_DETACH, children[0], nullptr, nullptr);
    ASSERT_EQ(masked, 0) << std::strerror(errno);
    EXPECT_TRUE(held->read_to_end(60s)) << "the session outlived the daemon's patience";
    std::string log;
    EXPECT_EQ(stop(log), 0);
    const double lasted = seconds_logged(
        log, "127.0.0.36", "ran into its confinement: still running past its deadline");
    EXPECT_GE(lasted, 1 + 10) << log;
    EXPECT_EQ(count_of(log, "timed out"), 0) << log;
}

// Sessions from forty addresses end at once: every one is reaped and
// logged, and the stop that follows ends.
TEST_F(ListeningDaemon, ReapsEverySessionThatEndsAtOnce)
{
    constexpr int count = 40;
    start({});
    std::vector<std::unique_ptr<conversation>> held;
    for (int index = 0; index < count; ++index) {
        auto session = open_session(port_, "127.0.2." + std::to_string(index + 1));
        ASSERT_TRUE(session) << index;
        held.push_back(std::move(session));
    }
    for (auto& session : held) {
        session->send("all\nwrong\n");
    }
    for (auto& session : held) {
        ASSERT_TRUE(session->read_to_end(10s));
    }
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(count_matches(log, R"(session from 127\.0\.2\.\d+:\d+: refused)"), count) << log;
}

// A source over its rate is closed without a byte, and another address is
// served at once. One session a minute: no refill while the test runs.
TEST_F(ListeningDaemon, ASourceOverItsRateIsDroppedAndOthersAreServed)
{
    start({"--rate-per-source=1", "--burst-per-source=2"});
    expect_exact(run_session(plan("one", false, "127.0.0.17")));
    expect_exact(run_session(plan("two", false, "127.0.0.17")));
    EXPECT_EQ(first_contact(port_, "127.0.0.17"), greeting_kind::closed_without_a_byte);
    expect_exact(run_session(plan("other", true, "127.0.0.18")));
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(
        count_matches(
            log,
            R"(session from 127\.0\.0\.17:\d+: dropped over the rate of its address 127\.0\.0\.17/32 \(0\.000 s\))"),
        1)
        << log;
    EXPECT_EQ(count_matches(log, R"(session from 127\.0\.0\.18:\d+: granted)"), 1) << log;
}

// A source that keeps connecting over its rate is refused before the
// handshake for the penalty, in either family, by its prefix, while
// everybody else is served; then it is heard again.
TEST_F(ListeningDaemon, ASourceThatKeepsGoingOverItsRateIsRefusedBeforeTheHandshake)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "the kernel takes a socket filter with CAP_NET_ADMIN alone here";
    }
    start({"--rate-per-source=1", "--burst-per-source=1", "--penalty=5", "--listen=[::1]:{port}"});
    struct family_case {
        std::string source;
        // Somebody else, served at once while the source is refused.
        std::string other;
    };
    for (const family_case& row :
         {family_case{"127.0.0.24", "127.0.0.25"}, family_case{"::1", "127.0.0.26"}}) {
        const std::string& source = row.source;
        SCOPED_TRACE(source);
        // The first connection has the one session of the burst; from then
        // on each is closed at once, 64 times, and then its requests go
        // unanswered. A second is far longer than a handshake on loopback
        // takes, and far shorter than the penalty, over which the kernel's
        // retries would reach.
        const loop_outcome outcome = connect_until_held_back(port_, source, 2000);
        EXPECT_EQ(outcome.prompted, 1);
        EXPECT_EQ(outcome.closed, 64);
        EXPECT_TRUE(outcome.held_back);
        EXPECT_EQ(try_contact(port_, source, std::chrono::milliseconds(500)),
                  contact::no_handshake);
        // Refused: a right password could take a second try (see
        // run_session), which the rate of one a minute would turn away.
        expect_exact(run_session(plan("other", false, row.other)));
        // The penalty ends: the source is heard again.
        bool heard = false;
        for (int tries = 0; tries < 60 && !heard; ++tries) {
            heard = try_contact(port_, source, 1s) == contact::closed_without_a_byte;
        }
        EXPECT_TRUE(heard) << "the penalty never ended";
    }
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(
        count_matches(
            log,
            R"(penalty box: 127\.0\.0\.24/32 refused before the handshake for 5 s: 64 connections of this address turned away in a row)"),
        1)
        << log;
    EXPECT_EQ(count_matches(log, R"(penalty box: ::/64 refused before the handshake for 5 s)"), 1)
        << log;
    EXPECT_EQ(count_of(log, "penalty filter:"), 0) << log;
}

// Where the kernel takes no socket filter from the daemon (as from a process
// without CAP_NET_ADMIN here), it says so once at start, and holds a loop
// back all the same: from the 64th turn-away on, every connection of the
// box is closed right after the accept, with no line each; how many is
// said when the penalty ends.
TEST_F(ListeningDaemon, UnprivilegedTheBoxRefusesRightAfterTheAccept)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "running the daemon as another user needs root";
    }
    std::filesystem::permissions(folder_.path(), std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::group_exec |
                                                     std::filesystem::perms::others_exec);
    start_probed({"--rate-per-source=1", "--burst-per-source=1", "--penalty=600"},
                 {.run_as_nobody = true});
    ASSERT_TRUE(daemon_->errors().await("penalty filter: Operation not permitted: ", 10s));
    constexpr int flood = 400;
    int prompted = 0;
    int closed = 0;
    for (int index = 0; index < flood; ++index) {
        const contact result = try_contact(port_, "127.0.0.27", 1s);
        ASSERT_NE(result, contact::no_handshake) << "a handshake that the box could not refuse";
        prompted += result == contact::prompted ? 1 : 0;
        closed += result == contact::closed_without_a_byte ? 1 : 0;
    }
    EXPECT_EQ(prompted, 1);
    EXPECT_EQ(closed, flood - 1);
    // Refused: a right password could take a second try (see run_session),
    // which the rate of one a minute would turn away.
    expect_exact(run_session(plan("other", false, "127.0.0.28")));
    // The metrics count the same: one network boxed and still in the box,
    // 64 turn-aways, and the box's refusals after the accept.
    const exposition metrics = scrape();
    EXPECT_EQ(metrics.value("guichetd_networks_boxed_total"), 1);
    EXPECT_EQ(metrics.value("guichetd_penalty_box_networks"), 1);
    EXPECT_EQ(metrics.value("guichetd_connections_dropped_total", {{"reason", "address_rate"}}),
              64);
    EXPECT_EQ(metrics.value("guichetd_connections_dropped_total", {{"reason", "penalty_box"}}),
              flood - 1 - 64);
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(count_of(log, "penalty filter: Operation not permitted: networks in the penalty "
                            "box are refused right after the accept instead of before the "
                            "handshake"),
              1)
        << log;
    EXPECT_EQ(
        count_matches(
            log,
            R"(penalty box: 127\.0\.0\.27/32 refused right after the accept for 600 s: 64 connections of this address turned away in a row)"),
        1)
        << log;
    EXPECT_EQ(count_of(log, "before the handshake for"), 0) << "a refusal that did not happen\n"
                                                            << log;
    // What the box refused had no line each: the first 64 turn-aways were
    // logged, or summed up, and the rest only counted, as the stop says.
    const long refused_quietly = sum_of(
        log, R"(127\.0\.0\.27/32 let out: (\d+) connections? refused right after the accept)");
    EXPECT_EQ(refused_quietly, flood - 1 - 64) << log;
    const long told = count_of(log, "session from 127.0.0.27:") +
                      sum_of(log, R"((\d+) more connections? dropped in one second)");
    EXPECT_EQ(told, 1 + 64) << log;
}

// --penalty=0 puts nobody in the box, and says nothing of it but at start.
TEST_F(ListeningDaemon, WithoutPenaltyNobodyIsBoxed)
{
    start({"--rate-per-source=1", "--burst-per-source=1", "--penalty=0"});
    for (int index = 0; index < 200; ++index) {
        ASSERT_NE(try_contact(port_, "127.0.0.29", 1s), contact::no_handshake) << index;
    }
    std::string log;
    EXPECT_EQ(stop(log), 0);
    // Only the line at start says so.
    EXPECT_EQ(count_of(log, "penalty"), 1) << log;
    EXPECT_EQ(count_of(log, "; no penalty box; "), 1) << log;
}

// The status that the service manager shows: live sessions, those served,
// granted and refused, the connections dropped and the sources boxed; once
// a second at most, as they change.
TEST_F(ListeningDaemon, TellsTheManagerItsCounts)
{
    notification_socket manager((folder_.path() / "notify").string());
    ASSERT_TRUE(manager.bound()) << manager.name();
    setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
    start({"--rate-per-source=1", "--burst-per-source=2", "--penalty=600"});
    unsetenv("NOTIFY_SOCKET");
    await_probe();
    // Ana from an address of her own, whose burst of 2 leaves room for a
    // try that the clock cuts short (see run_session).
    const session_record ana = run_session(plan("Ana", true, "127.0.0.40"));
    expect_exact(ana);
    expect_exact(run_session(plan("Bob", false, "127.0.0.41")));
    expect_exact(run_session(plan("Bob", false, "127.0.0.41")));
    // Over its rate from then on, and boxed at the 64th turn-away.
    for (int index = 0; index < 70; ++index) {
        try_contact(port_, "127.0.0.41", 1s);
    }
    // The probe that found the daemon listening was served too, and so was
    // each try of Ana's that the clock cut short.
    const std::regex counts("STATUS=0 live sessions, " + std::to_string(3 + ana.connections) +
                            R"( served \(1 granted, 2 refused\), (6[4-9]|70) dropped, )"
                            R"(1 source boxed)");
    std::string last;
    bool told = false;
    for (int tries = 0; tries < 300 && !told; ++tries) {
        manager.await_datagram(100);
        for (const auto& datagram : manager.received()) {
            last = datagram;
            told = told || std::regex_match(datagram, counts);
        }
    }
    EXPECT_TRUE(told) << "last: " << last;
    std::string log;
    EXPECT_EQ(stop(log), 0);
}

// Behind a load balancer

// The load balancer of these rows, and the option that trusts it.
const std::string proxy_address = "127.0.0.50";
const std::string trust_the_proxy = "--proxy-protocol-from=" + proxy_address + "/32";

// Text for a regular expression: its dots and brackets as themselves;
// "\d" and "*" are left as they are.
std::string pattern_of(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"([.\[\]()])"), R"(\$&)");
}

struct proxied_case {
    const char* label;
    std::string header;
    // The peer that the session's line names.
    std::string logged_peer;
    bool right_password;
};

// Through a trusted load balancer, a session is its header's client's, in
// either form and family, and its dialogue is the usual byte for byte;
// the load balancer's own connections (UNKNOWN, LOCAL) are its own.
TEST_F(ListeningDaemon, ASessionThroughAProxyIsItsHeadersClients)
{
    start({trust_the_proxy});
    const std::vector<proxied_case> table = {
        {"Text over IPv4", text_proxy_header("203.0.113.7", 5001), "203.0.113.7:5001", true},
        {"Text over IPv6", text_proxy_header("2001:db8::7", 5002), "[2001:db8::7]:5002", false},
        {"Binary over IPv4", binary_proxy_header("203.0.113.8", 5003), "203.0.113.8:5003", false},
        {"Binary over IPv6", binary_proxy_header("2001:db8::8", 5004), "[2001:db8::8]:5004", true},
        {"Text UNKNOWN", text_unknown_header(), proxy_address + ":", false},
        {"Binary LOCAL", binary_local_header(), proxy_address + ":", false},
    };
    for (const proxied_case& row : table) {
        SCOPED_TRACE(row.label);
        session_plan through = plan(row.label, row.right_password, proxy_address);
        through.preface = row.header;
        expect_exact(run_session(through));
        ASSERT_TRUE(daemon_->errors().await("session from " + row.logged_peer, 10s))
            << daemon_->errors().received();
    }
    std::string log;
    EXPECT_EQ(stop(log), 0);
    for (const proxied_case& row : table) {
        const std::string line = "session from " + row.logged_peer + R"(\d*: )" +
                                 (row.right_password ? "granted" : "refused");
        const auto alike = std::count_if(table.begin(), table.end(), [&](const auto& other) {
            return other.logged_peer == row.logged_peer &&
                   other.right_password == row.right_password;
        });
        EXPECT_EQ(count_matches(log, pattern_of(line)), alike) << row.label << "\n" << log;
    }
    EXPECT_EQ(count_of(log, ": dropped"), 0) << log;
}

// What follows the header in its packet is the dialogue's: the name and
// the attempt sent with the header are read as such.
TEST_F(ListeningDaemon, TheBytesAfterTheHeaderInItsPacketAreTheDialogues)
{
    start({trust_the_proxy});
    for (const std::string& header :
         {text_proxy_header("203.0.113.9", 5005), binary_proxy_header("203.0.113.9", 5006)}) {
        const int fd = connect_loopback(port_, proxy_address);
        ASSERT_GE(fd, 0);
        conversation client(fd, fd);
        client.send(header + "Ana\nwrong\n");
        ASSERT_TRUE(client.read_to_end(10s));
        EXPECT_EQ(visible(client.received()), visible(opening("Ana\n") + refused));
    }
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(count_matches(log, R"(session from 203\.0\.113\.9:500[56]: refused \()"), 2) << log;
}

// A connection from the load balancer that has sent part of its header
// when the daemon executes itself again in place goes on waiting in the new
// image, with what it sent, and is served once the rest comes.
TEST_F(ReloadingDaemon, AConnectionAwaitingItsHeaderGoesOnAcrossAReload)
{
    start_configured("", {trust_the_proxy});
    const std::string header = text_proxy_header("203.0.113.10", 5010);
    const int fd = connect_loopback(port_, proxy_address);
    ASSERT_GE(fd, 0);
    conversation client(fd, fd);
    client.send(header.substr(0, 10));
    ASSERT_TRUE(reload_says("reloaded: ")) << daemon_->errors().received();
    client.send(header.substr(10) + "Ana\nwrong\n");
    ASSERT_TRUE(client.read_to_end(10s));
    EXPECT_EQ(visible(client.received()), visible(opening("Ana\n") + refused));
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(count_matches(log, R"(session from 203\.0\.113\.10:5010: refused \()"), 1) << log;
    EXPECT_EQ(count_of(log, ": dropped"), 0) << log;
}

struct bad_header_case {
    const char* label;
    std::string bytes;
    // Whether the client ends its side after the bytes, or keeps it open.
    bool then_closes;
    std::string why;
};

// From a trusted load balancer, a connection without a valid header whole
// within 3 s is closed without a byte, with a line that says why; headers
// that never come hold nobody else up meanwhile.
TEST_F(ListeningDaemon, AConnectionWithoutAValidHeaderIsDroppedWithItsReason)
{
    ASSERT_NO_FATAL_FAILURE(start_probed({trust_the_proxy}));
    const std::vector<bad_header_case> table = {
        {"The dialogue alone", "Ana\nwrong\n", false,
         "dropped: bad PROXY header: not a PROXY header"},
        {"A port out of range", "PROXY TCP4 203.0.113.9 127.0.0.1 99999 4141\r\n", false,
         "dropped: bad PROXY header: bad source port"},
        {"A line past its longest", "PROXY UNKNOWN " + std::string(100, 'x') + "\r\n", false,
         "dropped: bad PROXY header: no end of line within 107 bytes"},
        {"Binary of version 1", std::string("\r\n\r\n\0\r\nQUIT\n\x11\x11\x00\x0c", 16), false,
         "dropped: bad PROXY header: version other than 2"},
        {"Cut short by the end", "PROXY TCP4 203.0", true,
         "dropped: closed before a whole PROXY header"},
        {"Slow", "PROXY TCP4 203.0", false, "dropped: no whole PROXY header within 3 s"},
        {"Nothing at all", "", false, "dropped: no whole PROXY header within 3 s"},
    };
    std::vector<std::unique_ptr<conversation>> clients;
    for (const bad_header_case& row : table) {
        const int fd = connect_loopback(port_, proxy_address);
        ASSERT_GE(fd, 0) << row.label;
        clients.push_back(std::make_unique<conversation>(fd, fd));
        clients.back()->send(row.bytes);
        if (row.then_closes) {
            clients.back()->close_input();
        }
    }
    // While headers are awaited, others are served, directly and through
    // the load balancer.
    expect_exact(run_session(plan("direct", false, "127.0.0.41")));
    session_plan through = plan("through", false, proxy_address);
    through.preface = text_proxy_header("203.0.113.10", 5007);
    expect_exact(run_session(through));
    for (std::size_t index = 0; index < table.size(); ++index) {
        SCOPED_TRACE(table[index].label);
        ASSERT_TRUE(clients[index]->read_to_end(30s)) << "never dropped";
        EXPECT_EQ(visible(clients[index]->received()), "");
    }
    // The metrics count them by why: a bad header, or none whole in time.
    const exposition metrics = scrape();
    EXPECT_EQ(metrics.value("guichetd_connections_dropped_total", {{"reason", "proxy_header_bad"}}),
              5);
    EXPECT_EQ(
        metrics.value("guichetd_connections_dropped_total", {{"reason", "proxy_header_late"}}), 2);
    std::string log;
    EXPECT_EQ(stop(log), 0);
    for (const bad_header_case& row : table) {
        const auto alike = std::count_if(table.begin(), table.end(),
                                         [&](const auto& other) { return other.why == row.why; });
        EXPECT_EQ(count_matches(log, pattern_of("session from " + proxy_address + R"(:\d+: )" +
                                                row.why + " (0.000 s)")),
                  alike)
            << row.label << "\n"
            << log;
    }
    EXPECT_EQ(count_of(log, "session from 203.0.113.10:5007: refused"), 1) << log;
    EXPECT_EQ(count_of(log, "Ana"), 0) << "the dialogue's bytes reached the log\n" << log;
}

// From an address that is not trusted, nothing is read as a header: a
// PROXY line is the name, and the session is the connection's own peer's.
TEST_F(ListeningDaemon, APROXYLineFromAnUntrustedAddressIsTheName)
{
    start({trust_the_proxy});
    expect_exact(
        run_session(plan("PROXY TCP4 203.0.113.11 127.0.0.1 5008 4141\r", false, "127.0.0.40")));
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(count_matches(log, R"(session from 127\.0\.0\.40:\d+: refused \()"), 1) << log;
    EXPECT_EQ(count_of(log, "203.0.113.11"), 0) << log;
}

// Connects count times through the load balancer, with a header for a
// client or for the load balancer itself (LOCAL), one connection after
// the other: how many were prompted, and closed without a byte, and
// whether one was refused its handshake (the end of the loop).
loop_outcome flood_through_proxy(int port, const std::string& header, int count)
{
    loop_outcome outcome;
    for (int index = 0; index < count; ++index) {
        const contact result = try_contact(port, proxy_address, 5s, 10s, header);
        if (result == contact::no_handshake) {
            outcome.held_back = true;
            break;
        }
        outcome.prompted += result == contact::prompted ? 1 : 0;
        outcome.closed += result == contact::closed_without_a_byte ? 1 : 0;
    }
    return outcome;
}

// A flood through a trusted load balancer from one client is held to that
// client's rate and put in the box as that client, refused right after
// its header; the load balancer's own connections are held to its rate,
// never boxed; another client through it is served all along.
TEST_F(ListeningDaemon, AFloodThroughAProxyIsLimitedAsItsClientNeverAsTheProxy)
{
    constexpr int flood = 300;
    start({trust_the_proxy, "--rate-per-source=1", "--burst-per-source=1", "--penalty=600"});
    const loop_outcome client =
        flood_through_proxy(port_, text_proxy_header("198.51.100.7", 6000), flood);
    EXPECT_FALSE(client.held_back) << "the load balancer's connections were refused a handshake";
    EXPECT_EQ(client.prompted, 1);
    EXPECT_EQ(client.closed, flood - 1);
    ASSERT_TRUE(daemon_->errors().await(
        "penalty box: 198.51.100.7/32 refused right after the PROXY header for 600 s: 64 "
        "connections of this address turned away in a row",
        10s))
        << daemon_->errors().received();
    const loop_outcome own = flood_through_proxy(port_, binary_local_header(), flood);
    EXPECT_FALSE(own.held_back) << "the load balancer was put in the box";
    EXPECT_EQ(own.prompted, 1);
    EXPECT_EQ(own.closed, flood - 1);
    // Refused: a right password could take a second try (see run_session),
    // which the rate of one a minute would turn away.
    session_plan other = plan("other", false, proxy_address);
    other.preface = binary_proxy_header("198.51.100.8", 6001);
    expect_exact(run_session(other));
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(count_of(log, "penalty box: "), 2) << "the client's box, and its end\n" << log;
    EXPECT_EQ(sum_of(log, R"(198\.51\.100\.7/32 let out: (\d+) connections refused right after )"
                          R"(the accept or the PROXY header)"),
              flood - 1 - 64)
        << log;
    EXPECT_EQ(count_matches(log, R"(session from 198\.51\.100\.8:6001: refused)"), 1) << log;
}

// The socket unit keeps its socket for the next daemon, without the
// penalties of this one: a stop takes the filter off it.
TEST(PassedSocket, StoppingTakesTheFilterOffIt)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "the kernel takes a socket filter with CAP_NET_ADMIN alone here";
    }
    temp_dir folder;
    write_file(folder.path() / "flag.txt", reward_line);
    // The socket a service manager would hold, passed as descriptor 3.
    struct held_socket {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ~held_socket() { close(fd); }
        held_socket() = default;
        held_socket(const held_socket&) = delete;
        held_socket& operator=(const held_socket&) = delete;
    } held;
    const int listener = held.fd;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int port = free_loopback_port();
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 64), 0);
    const std::string fd = std::to_string(listener);
    child_process daemon({"sh", "-c",
                          "exec 3<&" + fd +
                              "; LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\" "
                              "--rate-per-source=1 --burst-per-source=1 --penalty=600",
                          GUICHET_DAEMON},
                         folder.path());
    // Queued until the daemon takes them, however slowly it starts.
    const loop_outcome outcome = connect_until_held_back(port, "127.0.0.30", 1000);
    EXPECT_TRUE(outcome.held_back) << "never put in the box";
    kill(daemon.pid(), SIGTERM);
    EXPECT_TRUE(daemon.errors().read_to_end(30s));
    EXPECT_EQ(daemon.wait(30s), 0);
    // With the daemon gone, the kernel queues the boxed source's request.
    EXPECT_EQ(try_contact(port, "127.0.0.30", 5s, std::chrono::milliseconds(0)), contact::other)
        << "the socket still drops the box's requests";
    EXPECT_NE(daemon.errors().received().find("penalty box: 127.0.0.30/32 refused before the "
                                              "handshake"),
              std::string::npos)
        << daemon.errors().received();
}

// Runs body in a thread whose network namespace is its own, with loopback
// up and all of 2001:db8::/32 local: the addresses of many IPv6 networks
// to connect from. What the thread starts (a daemon) shares it.
template <typename Body> void in_network_of_its_own(const std::filesystem::path& folder, Body body)
{
    std::thread own([&] {
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
              std::vector<std::string>{"ip", "-6", "route", "add", "local", "2001:db8::/32", "dev",
                                       "lo"}}) {
            child_process step(command, folder);
            step.errors().read_to_end(10s);
            ASSERT_EQ(step.wait(10s), 0) << command[1] << ": " << step.errors().received();
        }
        body();
    });
    own.join();
}

// A /48 whose /64s take turns, a new /56 too at each connect: every address
// and network comes with a fresh budget, the block does not, and its 64th
// turn-away in a row boxes the whole /48. Its other addresses are refused
// before the handshake from then on; the next /48 is served.
TEST(NetworkOfItsOwn, ABlocksAddressesInTurnAreBoxedAsOne)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a network namespace of its own needs root";
    }
    temp_dir folder;
    write_file(folder.path() / "flag.txt", reward_line);
    std::string log;
    in_network_of_its_own(folder.path(), [&] {
        child_process daemon({GUICHET_DAEMON, "--listen", "[::1]:4141", "--rate-per-source=60",
                              "--rate-per-network=60", "--rate-per-block=60",
                              "--burst-per-source=5", "--burst-per-network=5",
                              "--burst-per-block=5", "--penalty=600"},
                             folder.path());
        // The first connection waits in the queue until the daemon listens.
        const auto source_of = [](int index) {
            char text[64];
            std::snprintf(text, sizeof text, "2001:db8:1:%x::1", index * 256);
            return std::string(text);
        };
        contact first = contact::other;
        for (int tries = 0; tries < 200 && first != contact::prompted; ++tries) {
            first = try_contact(4141, source_of(0), 1s);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_EQ(first, contact::prompted);
        int prompted = 1;
        int closed = 0;
        int index = 1;
        for (; index < 255; ++index) {
            const contact result = try_contact(4141, source_of(index), 1s);
            if (result == contact::no_handshake) {
                break;
            }
            prompted += result == contact::prompted ? 1 : 0;
            closed += result == contact::closed_without_a_byte ? 1 : 0;
        }
        EXPECT_EQ(prompted, 5) << "the block's burst";
        EXPECT_EQ(closed, 64);
        EXPECT_EQ(try_contact(4141, "2001:db8:1:ffff::1", std::chrono::milliseconds(500)),
                  contact::no_handshake);
        EXPECT_EQ(try_contact(4141, "2001:db8:2::1", 5s), contact::prompted);
        kill(daemon.pid(), SIGTERM);
        daemon.errors().read_to_end(30s);
        EXPECT_EQ(daemon.wait(30s), 0);
        log = daemon.errors().received();
    });
    // Each turn-away has its line, or is summed up past the lines of a second.
    EXPECT_EQ(count_matches(log, R"(: dropped over the rate of its block 2001:db8:1::/48 \()") +
                  sum_of(log, R"((\d+) more connections? dropped in one second)"),
              64)
        << log;
    EXPECT_EQ(
        count_matches(
            log,
            R"(penalty box: 2001:db8:1::/48 refused before the handshake for 600 s: 64 connections of this block turned away in a row)"),
        1)
        << log;
    EXPECT_EQ(count_of(log, "penalty box: "), 1) << "boxed once, by its block alone\n" << log;
}

// Sessions that trickle a byte now and then, never a line, from addresses
// of one /24: at the cap, a newcomer from another block takes the place of
// one of them, once they are past the minimum age; whatever they send.
TEST_F(ListeningDaemon, TricklersOfOneNetworkGiveWayToANewcomer)
{
    start({"--max-sessions=8", "--drop-from=8", "--max-per-source=2"});
    await_probe();
    std::vector<std::unique_ptr<conversation>> tricklers;
    for (int index = 0; index < 4; ++index) {
        auto held = hold_sessions(port_, "127.0.31." + std::to_string(1 + index), 2);
        ASSERT_EQ(held.size(), 2U) << index;
        for (auto& session : held) {
            tricklers.push_back(std::move(session));
        }
    }
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        while (trickling) {
            for (auto& session : tricklers) {
                send(session->read_descriptor(), "x", 1, MSG_NOSIGNAL);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // Until they are old enough, the newcomer is dropped; then it gets in.
    // However slow the machine, it comes.
    std::unique_ptr<conversation> newcomer;
    for (int tries = 0; tries < 300 && !newcomer; ++tries) {
        newcomer = open_session(port_, "127.1.0.1");
        if (!newcomer) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    trickling = false;
    trickle.join();
    ASSERT_TRUE(newcomer) << "no trickler gave way";
    newcomer->send("new\nwrong\n");
    ASSERT_TRUE(newcomer->read_to_end(10s));
    EXPECT_EQ(visible(newcomer->received()), visible(opening("new\n") + refused));
    int ended = 0;
    for (auto& session : tricklers) {
        ended += session->read_to_end(std::chrono::milliseconds(100)) ? 1 : 0;
    }
    EXPECT_EQ(ended, 1) << "exactly one trickler gives way for one newcomer";
    tricklers.clear();
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(
        count_matches(
            log,
            R"(session from 127\.0\.31\.\d:\d+: gave way to a smaller block \(([2-9]|\d\d+)\.\d{3} s\))"),
        1)
        << log;
}

// A person who takes a while over each answer, from a network of their
// own, while holders from one /24 keep the table full and take every place
// they can as soon as they lose one: the person's session completes.
TEST_F(ListeningDaemon, AHumanPacedSessionCompletesDuringAHold)
{
    start({"--max-sessions=8", "--drop-from=4", "--max-per-source=1"});
    await_probe();
    std::atomic<bool> holding{true};
    std::atomic<int> held_at_once{0};
    std::thread holders([&] {
        std::vector<std::unique_ptr<conversation>> held(12);
        while (holding) {
            int live = 0;
            for (std::size_t index = 0; index < held.size(); ++index) {
                if (held[index] && held[index]->read_to_end(std::chrono::milliseconds(1))) {
                    held[index].reset();
                }
                if (!held[index]) {
                    held[index] = open_session(port_, "127.0.32." + std::to_string(1 + index));
                }
                live += held[index] ? 1 : 0;
            }
            held_at_once = std::max(held_at_once.load(), live);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    while (held_at_once < 8) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::unique_ptr<conversation> person;
    for (int tries = 0; tries < 300 && !person; ++tries) {
        person = open_session(port_, "127.2.0.1");
        if (!person) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_TRUE(person) << "no holder gave way to the person";
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    person->send("Ana\n");
    ASSERT_TRUE(person->await(prompt_password, 10s));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    person->send("wrong\n");
    const bool ended = person->read_to_end(10s);
    holding = false;
    holders.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(visible(person->received()), visible(opening("Ana\n") + refused));
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(count_matches(log, R"(session from 127\.2\.0\.1:\d+: refused \()"), 1) << log;
    EXPECT_GE(count_of(log, "gave way"), 1) << log;
}

// An older command line with --silent-grace still starts; the daemon says
// once that it changes nothing, and says nothing of it otherwise.
TEST_F(ListeningDaemon, SaysOnceThatTheSilentGraceChangesNothing)
{
    for (const bool given : {true, false}) {
        SCOPED_TRACE(given ? "given" : "not given");
        start(given ? std::vector<std::string>{"--silent-grace=3"} : std::vector<std::string>{});
        expect_exact(run_session(plan("Ana", false, "127.0.0.33")));
        std::string log;
        EXPECT_EQ(stop(log), 0);
        EXPECT_EQ(count_of(log, "--silent-grace changes nothing any more"), given ? 1 : 0) << log;
    }
}

// More drops than lines in a second: the rest are summed up on a line of
// their own within about a second, without waiting for a further drop.
TEST_F(ListeningDaemon, SumsUpABurstOfDropsWithoutAFurtherDrop)
{
    constexpr int drops = 60;
    start({"--max-per-source=1"});
    const auto held = open_session(port_, "127.0.0.21");
    ASSERT_TRUE(held);
    for (int index = 0; index < drops; ++index) {
        ASSERT_EQ(first_contact(port_, "127.0.0.21"), greeting_kind::closed_without_a_byte);
    }
    ASSERT_TRUE(daemon_->errors().await(" dropped in one second", 30s));
    held->close_output();
    held->close_input();
    std::string log;
    EXPECT_EQ(stop(log), 0);
    const int logged = count_of(log, ": dropped over the cap of its address 127.0.0.21/32 (");
    EXPECT_EQ(logged + sum_of(log, R"((\d+) more connections? dropped in one second)"), drops)
        << log;
}

// A log whose reader has stopped reading: the daemon serves on, counts the
// lines it could not write, and says how many once the log takes lines again.
TEST_F(ListeningDaemon, AStalledLogNeverStopsTheService)
{
    // Lines of 50 bytes and more: far more than the pipe and the lines the
    // daemon gathers (8 KiB) hold together.
    constexpr int count = 600;
    start({});
    // The smallest pipe there is: a few dozen lines fill it.
    ASSERT_GT(fcntl(daemon_->errors().read_descriptor(), F_SETPIPE_SZ, 4096), 0);
    for (int index = 0; index < count; ++index) {
        expect_exact(run_session(plan("stalled", false, address_of(index))));
    }
    ASSERT_TRUE(daemon_->errors().await(" lost: the log was not taking them", 30s));
    std::string log;
    EXPECT_EQ(stop(log), 0);
    const long lost = sum_of(log, R"((\d+) log lines? lost: the log was not taking them)");
    EXPECT_GT(lost, 0);
    // Every connection has its line, or is among those counted; so may be
    // the line that says the daemon is stopping.
    const long served = sum_of(log, R"(stopped: (\d+) sessions served)");
    EXPECT_GE(served, count) << log;
    const long told = count_of(log, "session from ") + lost;
    EXPECT_TRUE(told == served || (told == served + 1 && count_of(log, "stopping: ") == 0))
        << told << " lines told or counted for " << served << " sessions:\n"
        << log;
}

// After the verdict the session ends its side first, then reads what its
// client still sends: the client's socket ends cleanly, and stays usable.
TEST_F(ListeningDaemon, EndsItsSideFirstAndReadsTheRest)
{
    start({});
    const auto session = refused_and_kept_open("127.0.0.22");
    ASSERT_TRUE(session);
    // 64 KiB after the refusal has arrived cause no reset.
    session->send(std::string(std::size_t{64} * 1024, 'x'));
    ASSERT_TRUE(session->read_to_end(10s));
    EXPECT_FALSE(session->was_reset());
    int error = -1;
    socklen_t length = sizeof error;
    ASSERT_EQ(getsockopt(session->read_descriptor(), SOL_SOCKET, SO_ERROR, &error, &length), 0);
    EXPECT_EQ(error, 0);
    // The session still reads: a further send is taken, not refused.
    EXPECT_EQ(send(session->read_descriptor(), "more\n", 5, MSG_NOSIGNAL), 5)
        << std::strerror(errno);
}

// A client that streams without pause and never closes is cut off before
// it has sent 8 MiB: the session reads 1 MiB at most after its verdict.
TEST_F(ListeningDaemon, CutsOffAClientThatNeverStopsSending)
{
    start({});
    const auto session = refused_and_kept_open("127.0.0.23");
    ASSERT_TRUE(session);
    const int fd = session->read_descriptor();
    const std::string chunk(std::size_t{64} * 1024, 'x');
    std::size_t sent = 0;
    while (sent < std::size_t{8} << 20U) {
        const ssize_t part = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (part < 0) {
            break;
        }
        sent += static_cast<std::size_t>(part);
    }
    EXPECT_LT(sent, std::size_t{8} << 20U) << "the session never cut the client off";
}

// Runs the daemon with both wildcard listeners on one port, in a network
// namespace of its own, where nothing else holds the port, and says what
// came of it: the first notification it sent to manager, then its exit
// status after SIGTERM, then what it logged.
std::string run_with_both_wildcards(notification_socket& manager,
                                    const std::filesystem::path& workdir)
{
    setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
    child_process daemon({"unshare", "--net", "--", GUICHET_DAEMON, "--listen", "[::]:4141",
                          "--listen", "0.0.0.0:4141"},
                         workdir);
    unsetenv("NOTIFY_SOCKET");
    std::string report;
    if (manager.await_datagram(30'000)) {
        report = manager.received().front();
    }
    kill(daemon.pid(), SIGTERM);
    daemon.errors().read_to_end(30s);
    report += "\nexit " + std::to_string(daemon.wait(30s)) + "\n";
    return report + daemon.errors().received();
}

// [::]:PORT is IPv6 alone, so that 0.0.0.0:PORT can be had beside it. The
// daemon says it is ready through NOTIFY_SOCKET.
TEST(WildcardListeners, BothFamiliesOnOnePortStartAndStop)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a network namespace of its own needs root";
    }
    temp_dir folder;
    notification_socket manager((folder.path() / "notify").string());
    ASSERT_TRUE(manager.bound()) << "no socket for the notifications at " << manager.name();
    const std::string report = run_with_both_wildcards(manager, folder.path());
    EXPECT_EQ(report.rfind("READY=1\nexit 0\n", 0), 0U) << report;
    EXPECT_EQ(count_of(report, "guichetd: stopped: "), 1) << report;
}

// The daemon under a journal of the test's own, as systemd starts a
// service: JOURNAL_STREAM names its standard error, and in a mount
// namespace of its own the test's socket is the journal's, at
// /run/systemd/journal/socket (under an empty /run of that namespace
// alone). Needs root.
class DaemonUnderAJournal : public ListeningDaemon {
  protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "a mount namespace of its own needs root";
        }
        const auto folder = folder_.path() / "journal";
        std::filesystem::create_directory(folder);
        journal_ = std::make_unique<journal_socket>((folder / "socket").string());
        ASSERT_TRUE(journal_->bound()) << journal_->path();
        // Run by sh: the test's folder is $1, the daemon's command line follows.
        const std::string in_namespace =
            "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/journal && "
            "mount --bind \"$1\" /run/systemd/journal && shift && "
            "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) && "
            "export JOURNAL_STREAM && exec \"$@\"";
        wrapper_ = {"unshare",    "--mount", "--propagation=private", "--", "sh", "-c",
                    in_namespace, "sh",      folder.string()};
    }

    // The session of the probe that found the daemon listening is over.
    void await_probe_entry()
    {
        ASSERT_TRUE(journal_->await(
            [](const journal_entry& entry) {
                return entry["GUICHET_PEER"].rfind("127.0.0.99:", 0) == 0;
            },
            10s));
    }

    // The entries of the connections from source with outcome, read so far.
    std::vector<journal_entry> entries_of(const std::string& source, const std::string& outcome)
    {
        std::vector<journal_entry> found;
        for (const auto& entry : journal_->read()) {
            if (entry["GUICHET_PEER"].rfind(source + ":", 0) == 0 &&
                entry["GUICHET_OUTCOME"] == outcome) {
                found.push_back(entry);
            }
        }
        return found;
    }

    std::unique_ptr<journal_socket> journal_;
};

// Seconds as a connection's message gives them, from milliseconds.
std::string seconds_text(const std::string& milliseconds)
{
    const long long value = std::stoll(milliseconds);
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld", value / 1000, value % 1000);
    return text;
}

// Every kind of connection, each an entry with the fields of its own that
// agree with its message; the daemon's own lines at their priorities; and
// nothing on standard error.
TEST_F(DaemonUnderAJournal, EachLineGoesWithItsFieldsAndPriority)
{
    const int probe_port = free_loopback_port();
    start({"--max-per-source=1", "--deadline=1", "--health=127.0.0.1:" + std::to_string(probe_port),
           trust_the_proxy});
    await_probe_entry();
    expect_exact(run_session(plan("Ana", false, "127.0.0.2")));
    // Through the load balancer, as the client its header names; and from
    // it without a header.
    session_plan through = plan("Eve", false, proxy_address);
    through.preface = text_proxy_header("203.0.113.10", 5007);
    expect_exact(run_session(through));
    {
        const int fd = connect_loopback(port_, proxy_address);
        ASSERT_GE(fd, 0);
        conversation headless(fd, fd);
        headless.send("Ana\nwrong\n");
        ASSERT_TRUE(headless.read_to_end(10s));
    }
    expect_exact(run_session(plan("Bob", true, "127.0.0.3")));
    EXPECT_TRUE(idle_session_ends("127.0.0.4", 10s));
    {
        const auto held = open_session(port_, "127.0.0.5");
        ASSERT_TRUE(held);
        EXPECT_EQ(first_contact(port_, "127.0.0.5"), greeting_kind::closed_without_a_byte);
    }
    // Gone once its session has started, with the dialogue still to write.
    ASSERT_TRUE(open_session(port_, "127.0.0.7"));
    ASSERT_TRUE(journal_->await(
        [](const journal_entry& entry) {
            return entry["GUICHET_PEER"].rfind("127.0.0.7:", 0) == 0;
        },
        10s));
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(log, "") << "under the journal, standard error stays silent";

    struct connection_case {
        const char* source;
        const char* outcome;
        // The reason's field, matched whole; nullptr when there is none.
        const char* reason;
        // What the message says came of it.
        const char* told;
    };
    const connection_case table[] = {
        {"127.0.0.2", "refused", nullptr, "refused"},
        {"127.0.0.3", "granted", nullptr, "granted"},
        {"127.0.0.4", "timed-out", nullptr, "timed out"},
        {"127.0.0.5", "dropped", "address-cap", "dropped over the cap of its address 127.0.0.5/32"},
        {"127.0.0.7", "output-lost", "[A-Z][a-z ]+", "output lost: [A-Z][a-z ]+"},
        {"203.0.113.10", "refused", nullptr, "refused"},
        {"127.0.0.50", "dropped", "bad-header", "dropped: bad PROXY header: not a PROXY header"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.outcome);
        const auto found = entries_of(row.source, row.outcome);
        ASSERT_EQ(found.size(), 1U);
        const journal_entry& entry = found[0];
        EXPECT_TRUE(entry.well_formed);
        EXPECT_EQ(entry["PRIORITY"], "6");
        EXPECT_EQ(entry["SYSLOG_IDENTIFIER"], "guichetd");
        const std::string source = std::regex_replace(row.source, std::regex(R"(\.)"), R"(\.)");
        EXPECT_TRUE(std::regex_match(entry["GUICHET_PEER"], std::regex(source + R"(:\d+)")))
            << entry["GUICHET_PEER"];
        EXPECT_EQ(entry["GUICHET_SOURCE"], std::string(row.source) + "/32");
        EXPECT_EQ(entry.count("GUICHET_REASON"), row.reason != nullptr ? 1 : 0);
        if (row.reason != nullptr) {
            EXPECT_TRUE(std::regex_match(entry["GUICHET_REASON"], std::regex(row.reason)))
                << entry["GUICHET_REASON"];
        }
        ASSERT_TRUE(std::regex_match(entry["GUICHET_DURATION_MS"], std::regex(R"(\d+)")))
            << entry["GUICHET_DURATION_MS"];
        EXPECT_TRUE(std::regex_match(
            entry["MESSAGE"],
            std::regex(
                "session from " +
                std::regex_replace(entry["GUICHET_PEER"], std::regex(R"([.\[\]])"), R"(\$&)") +
                ": " + row.told + " \\(" + seconds_text(entry["GUICHET_DURATION_MS"]) + " s\\)")))
            << entry["MESSAGE"];
    }

    const auto& entries = journal_->read();
    ASSERT_GE(entries.size(), 3U);
    const std::string start_line = entries.front()["MESSAGE"];
    EXPECT_EQ(entries.front()["PRIORITY"], "5");
    EXPECT_EQ(start_line.rfind("started: guichetd " GUICHET_VERSION "; players on 127.0.0.1:" +
                                   std::to_string(port_) + "; probes on 127.0.0.1:" +
                                   std::to_string(probe_port) + "; per address (/32, /64) 1 live, ",
                               0),
              0U)
        << start_line;
    EXPECT_TRUE(start_line.ends_with("; reward readable")) << start_line;
    EXPECT_EQ(entries.back()["PRIORITY"], "5");
    // The probe that found the daemon listening was a session too.
    EXPECT_EQ(entries.back()["MESSAGE"],
              "stopped: 7 sessions served (1 granted, 2 refused), 2 connections dropped");
    int stopping = 0;
    for (const auto& entry : entries) {
        EXPECT_TRUE(entry.well_formed);
        if (entry["MESSAGE"].rfind("stopping: ", 0) == 0) {
            ++stopping;
            EXPECT_EQ(entry["PRIORITY"], "5");
        }
    }
    EXPECT_EQ(stopping, 1);
}

// A reward a winner would not get is in the line at start, and a warning
// of its own right after.
TEST_F(DaemonUnderAJournal, AMissingRewardIsAWarningAtStart)
{
    start({}, {}, false);
    await_probe_entry();
    std::string log;
    EXPECT_EQ(stop(log), 0);
    const auto& entries = journal_->read();
    ASSERT_GE(entries.size(), 2U);
    EXPECT_EQ(entries[0]["PRIORITY"], "5");
    EXPECT_TRUE(
        entries[0]["MESSAGE"].rfind("started: guichetd ", 0) == 0 &&
        entries[0]["MESSAGE"].ends_with("; reward unreadable: flag.txt: No such file or directory"))
        << entries[0]["MESSAGE"];
    EXPECT_EQ(entries[1]["PRIORITY"], "4");
    EXPECT_EQ(entries[1]["MESSAGE"],
              "flag.txt: No such file or directory: a right password will get no reward");
}

// A journal that has stopped reading (its socket's queue full): the daemon
// serves on, counts the lines that found no room, and tells the count as a
// warning once the journal reads again.
TEST_F(DaemonUnderAJournal, AStalledJournalNeverStopsTheService)
{
    // Far more than the daemon gathers (16 KiB) while the journal stalls.
    constexpr int count = 250;
    start({});
    await_probe_entry();
    journal_->fill();
    for (int index = 0; index < count; ++index) {
        expect_exact(run_session(plan("stalled", false, address_of(index))));
    }
    const auto lost_told = [](const journal_entry& entry) {
        return entry["MESSAGE"].find(" lost: the log was not taking them") != std::string::npos;
    };
    ASSERT_TRUE(journal_->await(lost_told, 30s));
    std::string log;
    EXPECT_EQ(stop(log), 0);
    long lost = 0;
    long sessions_told = 0;
    long served = 0;
    bool stopping_told = false;
    for (const auto& entry : journal_->read()) {
        if (lost_told(entry)) {
            EXPECT_EQ(entry["PRIORITY"], "4");
            lost += sum_of(entry["MESSAGE"], R"((\d+) log lines? lost)");
        }
        sessions_told += entry.count("GUICHET_OUTCOME");
        served += sum_of(entry["MESSAGE"], R"(^stopped: (\d+) sessions? served)");
        stopping_told = stopping_told || entry["MESSAGE"].rfind("stopping: ", 0) == 0;
    }
    EXPECT_GT(lost, 0);
    EXPECT_GE(served, count);
    // Every connection has its entry, or is among those counted; so may be
    // the line that says the daemon is stopping.
    const long told = sessions_told + lost;
    EXPECT_TRUE(told == served || (told == served + 1 && !stopping_told))
        << told << " entries told or counted for " << served << " sessions";
}

} // namespace
