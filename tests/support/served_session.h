// Test support: one whole dialogue held over a TCP connection, as a remote
// user holds it, with every byte that came back.
#pragma once

#include "support/conversation.h"

#include <barrier>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

struct session_plan {
    int port = 0;
    // The loopback address the client connects from; 127.0.0.1 when empty.
    std::string source{};
    // Sent as soon as the connection is made, before the first prompt is
    // awaited: the PROXY header of a load balancer, say.
    std::string preface{};
    std::string name = "Ana";
    bool right_password = false;
    // Sent right after the password line, as scripted clients do.
    std::string after_password{};
    // How long the client takes, once prompted, to give its name.
    std::chrono::milliseconds pause_before_name{0};
    // How long the client keeps its side open once the server has ended.
    std::chrono::milliseconds linger_after_end{0};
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
    // The connections it took: one more for each try that the clock cut
    // short (each of those is a session the server ends as output lost).
    int connections = 0;
};

// Connects, waits for each prompt, answers it and reads to the end of the
// connection, without ever closing the client's own side. A session with
// the right password starts again when the clock cannot tell its password.
session_record run_session(session_plan plan);

// Runs rounds sessions one after the other in each of clients threads at
// once; plan_of(client, round) says what each does. The records come in the
// order client by client, round by round.
std::vector<session_record> run_clients(int clients, int rounds,
                                        const std::function<session_plan(int, int)>& plan_of);

// A session held open once it has had its first prompt; nullptr when the
// server closed the connection instead.
std::unique_ptr<conversation> open_session(int port, const std::string& source);

// The first session opened from source, trying again, a pause apart, while
// the server is not listening yet or closes the connection; nullptr when
// none opened in so many tries.
std::unique_ptr<conversation> open_session_in_tries(int port, const std::string& source, int tries,
                                                    std::chrono::milliseconds pause);

// Sessions that never speak, count of them from source, connecting again
// for each one that the server drops.
std::vector<std::unique_ptr<conversation>> hold_sessions(int port, const std::string& source,
                                                         int count);

// Whether a fresh connection from source got its first prompt (a session)
// or was closed without a byte (dropped).
enum class greeting_kind { prompted, closed_without_a_byte, other };
greeting_kind first_contact(int port, const std::string& source);

// The password of a second, for tests whose threads share the C library's
// generator.
std::string shared_password_of_second(std::time_t second);

} // namespace test_support
