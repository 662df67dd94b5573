// The serving daemon as built, without systemd: its command line, and a few
// sessions through --listen, so that the daemon's own loop runs under the
// sanitizers too. The daemon as deployed is the deployed suite's.

#include "support/child_process.h"
#include "support/dialogue_texts.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/served_session.h"
#include "support/visible.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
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
    };
    temp_dir folder;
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
    }
}

const std::string reward_line = "daemon reward line\n";

class ListeningDaemon : public testing::Test {
  protected:
    void start(const std::vector<std::string>& options)
    {
        write_file(folder_.path() / "flag.txt", reward_line);
        port_ = free_loopback_port();
        ASSERT_GT(port_, 0);
        std::vector<std::string> argv{GUICHET_DAEMON, "--listen",
                                      "127.0.0.1:" + std::to_string(port_)};
        argv.insert(argv.end(), options.begin(), options.end());
        daemon_ = std::make_unique<child_process>(argv, folder_.path());
        for (int tries = 0; tries < 200; ++tries) {
            const int probe = connect_loopback(port_, "127.0.0.99");
            if (probe >= 0) {
                close(probe);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        FAIL() << "guichetd never listened on port " << port_;
    }

    // Stops the daemon and returns its exit status; log gets what it logged.
    int stop(std::string& log)
    {
        kill(daemon_->pid(), SIGTERM);
        daemon_->errors().read_to_end(30s);
        log = daemon_->errors().received();
        return daemon_->wait(30s);
    }

    session_plan plan(const std::string& name, bool right_password, const std::string& source)
    {
        return {.port = port_,
                .source = source,
                .name = name,
                .right_password = right_password,
                .reward_line = reward_line};
    }

    temp_dir folder_;
    int port_ = 0;
    std::unique_ptr<child_process> daemon_;
};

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
    EXPECT_EQ(count_of(log, ": dropped over the per-source cap ("), 1) << log;
    // The probe that waited for the daemon to listen was a session too.
    EXPECT_EQ(count_of(log, "guichetd: stopped: 5 sessions served, 1 connections dropped"), 1)
        << log;
    EXPECT_EQ(log.find("Ana"), std::string::npos) << "a name reached the log";
}

TEST_F(ListeningDaemon, EndsAnIdleSessionAtItsDeadline)
{
    start({"--deadline=1"});
    const auto idle = open_session(port_, "127.0.0.4");
    ASSERT_TRUE(idle);
    EXPECT_TRUE(idle->read_to_end(10s)) << "the session outlived its deadline";
    std::string log;
    EXPECT_EQ(stop(log), 0);
    EXPECT_EQ(count_of(log, "session from 127.0.0.4:"), 1) << log;
    EXPECT_EQ(count_of(log, ": timed out (1."), 1) << log;
}

} // namespace
