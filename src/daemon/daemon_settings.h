// The serving daemon's settings, as its command line gives them.
#pragma once

#include <cstddef>
#include <netinet/in.h>
#include <sys/socket.h>

// The most sessions the daemon can be told to hold at once: its table of
// live sessions is this big, whatever the settings.
inline constexpr int session_table_size = 1024;
inline constexpr int max_listen_addresses = 8;

struct daemon_settings {
    // A connection is closed at once when its source address already has
    // this many live sessions.
    int max_per_source = 8;
    // From this many live sessions on, a new connection is dropped with a
    // probability that rises until it is certain at max_sessions.
    int drop_from = 64;
    int max_sessions = 128;
    // A session still running after this many seconds is ended.
    int deadline_seconds = 120;
    // New sessions of one source: so many a minute on average, and so many
    // at once after a quiet while. A connection over them is closed at once.
    int rate_per_source = 120;
    int burst_per_source = 16;
    // What one source is: the addresses that share so many leading bits.
    int ipv4_prefix = 32;
    int ipv6_prefix = 64;
    // A source turned away over its rate so many times in a row is refused
    // before the handshake for this long; 0 never.
    int penalty_seconds = 10;
    // Under pressure, a session whose client has said nothing for this long
    // since its last prompt gives way to a new connection.
    int silent_grace_seconds = 3;
    // Addresses to bind, besides the sockets that systemd hands over.
    sockaddr_storage listen_addresses[max_listen_addresses] = {};
    socklen_t listen_lengths[max_listen_addresses] = {};
    int listen_count = 0;
    // Where probes ask whether the daemon is ready (a winner would get the
    // reward); unset (health_length 0) by default.
    sockaddr_storage health_address = {};
    socklen_t health_length = 0;
};

enum class parse_result {
    run,          // settings hold what to run with
    show_help,    // --help: print the usage and exit 0
    show_version, // --version: print the version and exit 0
    bad_usage,    // error holds why; print it with the usage line and exit 2
};

// Reads the command line into settings. On bad usage, error receives a
// sentence that names the faulty argument.
parse_result parse_command_line(int argc, const char* const* argv, daemon_settings& settings,
                                char (&error)[256]);

// Reads "ADDR:PORT", "[ADDR6]:PORT" or "ADDR6:PORT" with a numeric address.
// False when it is none of them.
bool parse_listen_address(const char* text, sockaddr_storage& address, socklen_t& length);
