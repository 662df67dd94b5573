// Test support: one whole dialogue held over a TCP connection, as a remote
// user holds it, with every byte that came back.
#pragma once

#include <barrier>
#include <chrono>
#include <string>

namespace test_support {

struct session_plan {
    int port = 0;
    // The loopback address the client connects from; 127.0.0.1 when empty.
    std::string source{};
    std::string name = "Ana";
    bool right_password = false;
    // Sent right after the password line, as scripted clients do.
    std::string after_password{};
    // The reward line that a granted session receives.
    std::string reward_line{};
    // When set, every session arrives here once it has its first prompt,
    // and waits for the others.
    std::barrier<>* all_prompted = nullptr;
    std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

struct session_record {
    std::string received;
    std::string expected;
    // Why the session did not run to its end; empty when it did.
    std::string failure;
    // The connection ended in a reset rather than in order.
    bool reset = false;
};

// Connects, waits for each prompt, answers it and reads to the end of the
// connection, without ever closing the client's own side. A session with
// the right password starts again when the clock cannot tell its password.
session_record run_session(session_plan plan);

// The password of a second, for tests whose threads share the C library's
// generator.
std::string shared_password_of_second(std::time_t second);

} // namespace test_support
