// The serving daemon's settings, as its configuration file and its command
// line give them: one table of options for both, so that each is defined
// once.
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
    // On SIGTERM, new connections are still taken for this long before the
    // players' listeners close: a load balancer takes a few seconds to stop
    // sending connections to an endpoint that is going away.
    int stop_delay_seconds = 0;
    // The configuration file (--config), or nullptr; a command line's word.
    const char* config_path = nullptr;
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
    bad_file,     // error holds why, naming the file, the line and the key; exit 2
};

// The budgets of a level, and the prefixes of every level.
level_budget budget_at(const daemon_settings& settings, int level);
level_prefixes prefixes_of(const daemon_settings& settings);

// How many options the table holds (--help and --version aside).
inline constexpr int settings_option_count = 26;

// Where each setting was given, while they are read, so that an error
// names the file, the line and the key, or the option.
struct settings_reading {
    // The configuration file being read, or nullptr.
    const char* file = nullptr;
    // For each option of the table: the file's line that gave it last, 0
    // when none did (a default) and -1 when the command line did.
    int given_on[settings_option_count] = {};
};

// One line of the configuration file: key is an option's name without its
// dashes. An option that may be given more than once adds to its list. On
// an error, error receives "FILE:LINE: ...", naming the key.
bool apply_file_setting(daemon_settings& settings, settings_reading& reading, const char* key,
                        const char* value, int line, char (&error)[256]);

// Reads the command line onto settings, over what the file gave: a value
// given here wins, and the first of a list given here (addresses,
// allowances, networks of load balancers) replaces the file's list. Then checks that the settings
// hold together. On bad usage or a bad file, error receives a sentence that names the faulty
// argument, or the file, its line and its key.
parse_result apply_command_line(int argc, const char* const* argv, daemon_settings& settings,
                                settings_reading& reading, char (&error)[256]);

// The command line alone, over the defaults.
parse_result parse_command_line(int argc, const char* const* argv, daemon_settings& settings,
                                char (&error)[256]);

// Reads "ADDR:PORT", "[ADDR6]:PORT" or "ADDR6:PORT" with a numeric address.
// False when it is none of them.
bool parse_listen_address(const char* text, sockaddr_storage& address, socklen_t& length);
