// Test support: one contact with a server from a source address, as a
// flood makes them, and a loop of them until the server holds the source
// back.
#pragma once

#include <chrono>
#include <string>

namespace test_support {

// What became of a connection from source (an IPv4 loopback address, or an
// IPv6 one to [::1]), which sends preface once set up: its requests went
// unanswered for a while, as they do for a network in the penalty box; or
// it was set up, and then closed without a byte, or given its first
// prompt. A closed one is waited for until the daemon's close, so that a
// daemon running behind cannot race the next connect.
enum class contact { no_handshake, closed_without_a_byte, prompted, other };

contact try_contact(int port, const std::string& source, std::chrono::milliseconds within,
                    std::chrono::milliseconds read_within = std::chrono::seconds(10),
                    const std::string& preface = "");

// Connects from source until a connection is not set up: how many were
// closed without a byte before that (at most limit), and whether one was
// prompted first.
struct loop_outcome {
    int closed = 0;
    int prompted = 0;
    bool held_back = false;
};

loop_outcome connect_until_held_back(int port, const std::string& source, int limit);

} // namespace test_support
