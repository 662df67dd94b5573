// The program served as an inetd-style supervisor serves it: one fresh
// process per TCP connection on loopback, here by systemd-socket-activate
// --accept --inetd. Many sessions at once must each get their own exact
// dialogue, the reward must reach only the session that gave the right
// password, clients that leave early or never speak must harm nobody else,
// and every connection must end in order, never in a reset.

#include "support/child_process.h"
#include "support/conversation.h"
#include "support/dialogue_texts.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/served_session.h"
#include "support/visible.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace test_support;

constexpr auto session_timeout = 20s;
const std::string reward_line = "served reward line\n";

class ServedProgram : public testing::Test {
  protected:
    void SetUp() override
    {
        write_file(folder_.path() / "flag.txt", reward_line + "second line, never shown\n");
        port_ = free_loopback_port();
        ASSERT_GT(port_, 0) << "no free loopback port";
        server_ = std::make_unique<child_process>(
            std::vector<std::string>{SYSTEMD_SOCKET_ACTIVATE, "--accept", "--inetd",
                                     "--listen=127.0.0.1:" + std::to_string(port_),
                                     GUICHET_PROGRAM},
            folder_.path());
        log_reader_ = std::thread([this] { read_the_log(); });
        for (int tries = 0; tries < 200; ++tries) {
            const int probe = connect_loopback(port_);
            if (probe >= 0) {
                close(probe);
                return;
            }
            std::this_thread::sleep_for(25ms);
        }
        FAIL() << "systemd-socket-activate never listened on port " << port_;
    }

    void TearDown() override
    {
        done_ = true;
        if (log_reader_.joinable()) {
            log_reader_.join();
        }
    }

    // The supervisor and the processes it starts, until they exec, log a
    // few lines to its standard error for every connection: a few hundred
    // connections fill a pipe. Read as they come, the lines never block
    // them, however many connections a case makes.
    void read_the_log()
    {
        while (!done_ && !server_->errors().read_to_end(100ms)) {
        }
    }

    temp_dir folder_;
    int port_ = 0;
    std::unique_ptr<child_process> server_;
    std::atomic<bool> done_ = false;
    std::thread log_reader_;
};

TEST_F(ServedProgram, GivesEveryConnectionItsOwnExactDialogue)
{
    constexpr int concurrent_clients = 50;
    constexpr int silent_clients = 5;
    constexpr int leaving_clients = 5;

    // Clients that never send anything, and clients that leave at once,
    // stay around while the others talk.
    std::vector<int> silent;
    silent.reserve(silent_clients);
    for (int index = 0; index < silent_clients; ++index) {
        silent.push_back(connect_loopback(port_));
        ASSERT_GE(silent.back(), 0);
    }
    for (int index = 0; index < leaving_clients; ++index) {
        const int fd = connect_loopback(port_);
        ASSERT_GE(fd, 0);
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }

    // Every client holds a live session at the same moment in its first round.
    std::barrier<> all_prompted(concurrent_clients);
    const auto records = run_clients(concurrent_clients, 2, [&](int client, int round) {
        return session_plan{
            .port = port_,
            .name = "client-" + std::to_string(client) + "-" + std::to_string(round),
            // One session in five gives the right password.
            .right_password = (client + round) % 5 == 0,
            .reward_line = reward_line,
            .all_prompted = round == 0 ? &all_prompted : nullptr,
            .timeout = session_timeout,
        };
    });

    int granted = 0;
    for (const auto& record : records) {
        ASSERT_EQ(record.failure, "") << "got:\n" << visible(record.received);
        EXPECT_EQ(visible(record.received), visible(record.expected));
        const bool was_granted = record.expected.find(welcome) != std::string::npos;
        if (!was_granted) {
            EXPECT_EQ(record.received.find(reward_line), std::string::npos);
        }
        granted += was_granted ? 1 : 0;
    }
    EXPECT_EQ(granted, static_cast<int>(records.size()) / 5);

    // The silent clients' sessions are still waiting for a name, unharmed,
    // and answer when spoken to at last.
    for (const int fd : silent) {
        conversation session(fd, fd);
        ASSERT_TRUE(session.await(prompt_identify, session_timeout));
        session.send("late\nwrong\n");
        ASSERT_TRUE(session.read_to_end(session_timeout));
        EXPECT_EQ(visible(session.received()), visible(opening("late\n") + refused));
    }
}

// Scripted clients often send more than the dialogue reads, and keep their
// side open until the server closes. Unread bytes left in a closed socket
// make the kernel reset the connection, which can destroy the reward on its
// way: every session must get it, and then an orderly end.
TEST_F(ServedProgram, EndsEveryConnectionInOrderAfterExtraInput)
{
    const std::string extra_input(std::size_t{64} * 1024, 'x');
    const auto records = run_clients(10, 20, [&](int client, int round) {
        return session_plan{
            .port = port_,
            .name = "script-" + std::to_string(client) + "-" + std::to_string(round),
            .right_password = true,
            .after_password = extra_input,
            .reward_line = reward_line,
            .timeout = session_timeout,
        };
    });
    int resets = 0;
    for (const auto& record : records) {
        ASSERT_EQ(record.failure, "") << "got:\n" << visible(record.received);
        EXPECT_EQ(visible(record.received), visible(record.expected));
        resets += record.reset ? 1 : 0;
    }
    EXPECT_EQ(resets, 0) << "of " << records.size() << " sessions";
}

} // namespace
