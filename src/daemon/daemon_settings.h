// The serving daemon's settings, as its command line gives them.
#pragma once

#include "source_address.h"

#include <cstddef>
#include <netinet/in.h>
#include <sys/socket.h>

// The most sessions the daemon can be told to hold at once: its table of
// live sessions is this big, whatever the settings.
inline constexpr int session_table_size = 4096;
inline constexpr int max_listen_addresses = 8;
// Prefixes whose budgets an operator raises: a few venues, not a list of
// every network.
inline constexpr int max_allowances = 32;
inline constexpr int max_allowance_factor = 1000;
// Networks of load balancers trusted to say who their clients are: a few
// ranges, not a list of every proxy.
inline constexpr int max_proxy_networks = 16;

// A prefix whose budgets are multiplied.
struct allowance {
    network_key network;
    int factor = 1;
};

// What one key of a level may have: live sessions at once, new sessions a
// minute on average, and new sessions at once after a quiet while.
struct level_budget {
    int max_live;
    int rate_per_minute;
    int burst;
};

struct daemon_settings {
    // Budgets at each level (see level_name): live sessions at once, new
    // sessions a minute on average and at once. A connection counts against
    // its key at every level; one over any of them is closed at once.
    // Address level: 40 live, 240 a minute, 40 at once, so that 30 players
    // behind one NAT address, trying within seconds, are all served.
    int max_per_source = 40;
    int rate_per_source = 240;
    int burst_per_source = 40;
    // Network level: twice the address's.
    int max_per_network = 80;
    int rate_per_network = 480;
    int burst_per_network = 80;
    // Block level: twice the network's cap, so that one owner of a /16 or
    // a /48 holds 160 of the 1024 places at most; ten times its rate and
    // four times its burst, since a block holds the networks of many owners
    // (a provider's /16, a campus) whose people come at once.
    int max_per_block = 160;
    int rate_per_block = 4800;
    int burst_per_block = 320;
    // The prefix of each level, per family: an address is an IPv4 /32 or an
    // IPv6 /64 (one subscriber), a network a /24 or a /56 (a home's IPv6
    // allocation), a block a /16 or a /48 (a site).
    int ipv4_prefix = 32;
    int ipv4_network_prefix = 24;
    int ipv4_block_prefix = 16;
    int ipv6_prefix = 64;
    int ipv6_network_prefix = 56;
    int ipv6_block_prefix = 48;
    // Prefixes whose every budget is multiplied (--allowance CIDR=FACTOR).
    allowance allowances[max_allowances] = {};
    int allowance_count = 0;
    // From this many live sessions on, the early drop and the fair share
    // apply; at max_sessions nobody more is let in but in someone's place.
    int drop_from = 768;
    int max_sessions = 1024;
    // A session still running after this many seconds is ended.
    int deadline_seconds = 120;
    // A key turned away so many times in a row is put in the penalty box
    // for this long; 0 never.
    int penalty_seconds = 10;
    // Accepted so that older command lines still start; it changes nothing
    // (sessions give way by the fair share, whatever their client does).
    int silent_grace_seconds = 3;
    bool silent_grace_given = false;
    // Addresses to bind, besides the sockets that systemd hands over.
    sockaddr_storage listen_addresses[max_listen_addresses] = {};
    socklen_t listen_lengths[max_listen_addresses] = {};
    int listen_count = 0;
    // Connections from these networks begin with a PROXY protocol header,
    // whose address is theirs for every limit and the log
    // (--proxy-protocol-from CIDR).
    network_key proxy_networks[max_proxy_networks] = {};
    int proxy_network_count = 0;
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
// The budgets of a level, and the prefixes of every level.
level_budget budget_at(const daemon_settings& settings, int level);
level_prefixes prefixes_of(const daemon_settings& settings);

parse_result parse_command_line(int argc, const char* const* argv, daemon_settings& settings,
                                char (&error)[256]);

// Reads "ADDR:PORT", "[ADDR6]:PORT" or "ADDR6:PORT" with a numeric address.
// False when it is none of them.
bool parse_listen_address(const char* text, sockaddr_storage& address, socklen_t& length);
