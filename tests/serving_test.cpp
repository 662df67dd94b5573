// The program served as its socket unit serves it: one fresh process per TCP
// connection on loopback, here by systemd-socket-activate --accept --inetd.
// Many sessions at once must each get their own exact dialogue, the reward
// must reach only the session that gave the right password, and clients that
// leave early or never speak must harm nobody else.

#include "support/clock.h"
#include "support/dialogue_texts.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <barrier>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace test_support;

constexpr int concurrent_clients = 50;
constexpr int sessions_per_client = 2;
constexpr int silent_clients = 5;
constexpr int leaving_clients = 5;
constexpr auto session_timeout = 20s;

const std::string reward_line = "served reward line\n";

// Nothing else in the test process draws from the C library's generator,
// but the threads share it.
std::mutex generator_lock;
std::string locked_password_of_second(std::time_t second)
{
    const std::lock_guard<std::mutex> hold(generator_lock);
    return password_of_second(second);
}

int free_loopback_port()
{
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    close(probe);
    return bound ? ntohs(address.sin_port) : -1;
}

// A connected socket, or -1.
int connect_loopback(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class served_program : public testing::Test {
  protected:
    void SetUp() override
    {
        write_file(folder_.path() / "flag.txt", reward_line + "second line, never shown\n");
        port_ = free_loopback_port();
        ASSERT_GT(port_, 0) << "no free loopback port";
        server_ = std::make_unique<child_process>(
            std::vector<std::string>{"systemd-socket-activate", "--accept", "--inetd",
                                     "--listen=127.0.0.1:" + std::to_string(port_),
                                     GUICHET_PROGRAM},
            folder_.path());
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

    temp_dir folder_;
    int port_ = 0;
    std::unique_ptr<child_process> server_;
};

struct session_record {
    std::string name;
    bool right_password = false;
    std::string received;
    std::string expected;
    std::string failure;
};

// One whole session over one connection. Right-password sessions start
// again when the clock cannot tell their password.
session_record run_session(int port, const std::string& name, bool right_password,
                           std::barrier<>* all_prompted)
{
    session_record record{name, right_password, "", "", ""};
    // A session that fails before the meeting point must not keep the
    // others waiting there.
    struct leave_meeting {
        std::barrier<>*& meeting;
        ~leave_meeting()
        {
            if (meeting != nullptr) {
                meeting->arrive_and_drop();
            }
        }
    } leave{all_prompted};
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::timespec before_start = read_wall_clock();
        const int fd = connect_loopback(port);
        if (fd < 0) {
            record.failure = "could not connect";
            return record;
        }
        conversation session(fd, fd);
        if (!session.await(prompt_identify, session_timeout)) {
            record.failure = "no name prompt";
            record.received = session.received();
            return record;
        }
        const auto second = drawing_second(before_start, read_wall_clock());
        if (all_prompted != nullptr) {
            // Every client holds a live session here at the same moment.
            all_prompted->arrive_and_wait();
            all_prompted = nullptr;
        }
        if (right_password && !second) {
            continue;
        }
        const std::string password =
            right_password ? locked_password_of_second(*second) : "not " + name;
        session.send(name + "\n");
        if (!session.await(prompt_password, session_timeout)) {
            record.failure = "no password prompt";
            record.received = session.received();
            return record;
        }
        session.send(password + "\n");
        if (!session.read_to_end(session_timeout)) {
            record.failure = "the session never ended";
        }
        record.received = session.received();
        record.expected =
            opening(name + "\n") + (right_password ? welcome + reward_line + "\n" : refused);
        return record;
    }
    record.failure = "the clock changed its second during every try";
    return record;
}

TEST_F(served_program, gives_every_connection_its_own_exact_dialogue)
{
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

    std::vector<std::vector<session_record>> records(concurrent_clients);
    std::barrier<> all_prompted(concurrent_clients);
    std::vector<std::thread> clients;
    clients.reserve(concurrent_clients);
    for (int client = 0; client < concurrent_clients; ++client) {
        clients.emplace_back([&, client] {
            for (int round = 0; round < sessions_per_client; ++round) {
                const std::string name =
                    "client-" + std::to_string(client) + "-" + std::to_string(round);
                // One session in five gives the right password.
                const bool right = (client + round) % 5 == 0;
                records[static_cast<std::size_t>(client)].push_back(
                    run_session(port_, name, right, round == 0 ? &all_prompted : nullptr));
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }

    int granted = 0;
    int refused_sessions = 0;
    for (const auto& client_records : records) {
        for (const auto& record : client_records) {
            ASSERT_EQ(record.failure, "") << record.name << "; got:\n" << visible(record.received);
            EXPECT_EQ(visible(record.received), visible(record.expected)) << record.name;
            if (!record.right_password) {
                EXPECT_EQ(record.received.find(reward_line), std::string::npos) << record.name;
            }
            (record.right_password ? granted : refused_sessions) += 1;
        }
    }
    EXPECT_EQ(granted + refused_sessions, concurrent_clients * sessions_per_client);
    EXPECT_GT(granted, 0);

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

} // namespace
