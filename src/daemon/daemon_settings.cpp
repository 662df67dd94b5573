#include "daemon_settings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int max_deadline_seconds = 24 * 60 * 60;
// A hundred thousand sessions a second from one source is as good as no
// limit, for a test bench that is one source.
constexpr int max_rate_per_minute = 6'000'000;
constexpr int max_burst = 100'000;

// A whole number from minimum to maximum, written in decimal and nothing else.
bool parse_count(const char* text, int minimum, int maximum, int& value)
{
    if (*text < '0' || *text > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < minimum || parsed > maximum) {
        return false;
    }
    value = static_cast<int>(parsed);
    return true;
}

bool parse_port(const char* text, in_port_t& port)
{
    int value = 0;
    if (!parse_count(text, 1, 65535, value)) {
        return false;
    }
    port = htons(static_cast<std::uint16_t>(value));
    return true;
}

struct count_option_rule {
    const char* name;
    int minimum;
    int maximum;
    int daemon_settings::*field;
};

constexpr count_option_rule count_options[] = {
    {"--max-per-source", 1, session_table_size, &daemon_settings::max_per_source},
    {"--max-per-network", 1, session_table_size, &daemon_settings::max_per_network},
    {"--max-per-block", 1, session_table_size, &daemon_settings::max_per_block},
    {"--drop-from", 1, session_table_size, &daemon_settings::drop_from},
    {"--max-sessions", 1, session_table_size, &daemon_settings::max_sessions},
    {"--deadline", 1, max_deadline_seconds, &daemon_settings::deadline_seconds},
    {"--rate-per-source", 1, max_rate_per_minute, &daemon_settings::rate_per_source},
    {"--rate-per-network", 1, max_rate_per_minute, &daemon_settings::rate_per_network},
    {"--rate-per-block", 1, max_rate_per_minute, &daemon_settings::rate_per_block},
    {"--burst-per-source", 1, max_burst, &daemon_settings::burst_per_source},
    {"--burst-per-network", 1, max_burst, &daemon_settings::burst_per_network},
    {"--burst-per-block", 1, max_burst, &daemon_settings::burst_per_block},
    {"--ipv4-prefix", 8, 32, &daemon_settings::ipv4_prefix},
    {"--ipv4-network-prefix", 8, 32, &daemon_settings::ipv4_network_prefix},
    {"--ipv4-block-prefix", 8, 32, &daemon_settings::ipv4_block_prefix},
    {"--ipv6-prefix", 16, 128, &daemon_settings::ipv6_prefix},
    {"--ipv6-network-prefix", 16, 128, &daemon_settings::ipv6_network_prefix},
    {"--ipv6-block-prefix", 16, 128, &daemon_settings::ipv6_block_prefix},
    {"--silent-grace", 1, max_deadline_seconds, &daemon_settings::silent_grace_seconds},
    {"--penalty", 0, max_deadline_seconds, &daemon_settings::penalty_seconds},
};

// Pairs of settings where the first, of a wider level (or the total), may
// not be below the second, of the narrower one; for prefixes, not longer.
struct ordered_pair {
    const char* wider_name;
    int daemon_settings::*wider;
    const char* narrower_name;
    int daemon_settings::*narrower;
};

constexpr ordered_pair budgets_in_order[] = {
    {"--max-per-network", &daemon_settings::max_per_network, "--max-per-source",
     &daemon_settings::max_per_source},
    {"--max-per-block", &daemon_settings::max_per_block, "--max-per-network",
     &daemon_settings::max_per_network},
    {"--rate-per-network", &daemon_settings::rate_per_network, "--rate-per-source",
     &daemon_settings::rate_per_source},
    {"--rate-per-block", &daemon_settings::rate_per_block, "--rate-per-network",
     &daemon_settings::rate_per_network},
    {"--burst-per-network", &daemon_settings::burst_per_network, "--burst-per-source",
     &daemon_settings::burst_per_source},
    {"--burst-per-block", &daemon_settings::burst_per_block, "--burst-per-network",
     &daemon_settings::burst_per_network},
    {"--max-sessions", &daemon_settings::max_sessions, "--max-per-source",
     &daemon_settings::max_per_source},
    {"--max-sessions", &daemon_settings::max_sessions, "--drop-from", &daemon_settings::drop_from},
};

constexpr ordered_pair prefixes_in_order[] = {
    {"--ipv4-network-prefix", &daemon_settings::ipv4_network_prefix, "--ipv4-prefix",
     &daemon_settings::ipv4_prefix},
    {"--ipv4-block-prefix", &daemon_settings::ipv4_block_prefix, "--ipv4-network-prefix",
     &daemon_settings::ipv4_network_prefix},
    {"--ipv6-network-prefix", &daemon_settings::ipv6_network_prefix, "--ipv6-prefix",
     &daemon_settings::ipv6_prefix},
    {"--ipv6-block-prefix", &daemon_settings::ipv6_block_prefix, "--ipv6-network-prefix",
     &daemon_settings::ipv6_network_prefix},
};

// Reads "ADDRESS/BITS=FACTOR".
bool parse_allowance(const char* text, allowance& parsed)
{
    const char* equals = std::strchr(text, '=');
    char network[INET6_ADDRSTRLEN + 8] = {};
    if (equals == nullptr || static_cast<std::size_t>(equals - text) >= sizeof network) {
        return false;
    }
    std::memcpy(network, text, static_cast<std::size_t>(equals - text));
    return parse_network(network, parsed.network) &&
           parse_count(equals + 1, 1, max_allowance_factor, parsed.factor);
}

// One more network of trusted load balancers.
bool add_proxy_network(const char* value, daemon_settings& settings, char (&error)[256])
{
    if (settings.proxy_network_count == max_proxy_networks) {
        std::snprintf(error, sizeof error, "no more than %d networks for --proxy-protocol-from",
                      max_proxy_networks);
        return false;
    }
    if (!parse_network(value, settings.proxy_networks[settings.proxy_network_count])) {
        std::snprintf(error, sizeof error,
                      "--proxy-protocol-from wants ADDRESS/BITS, no bit set past the prefix, "
                      "not '%s'",
                      value);
        return false;
    }
    ++settings.proxy_network_count;
    return true;
}

// Whether the settings hold together; error says why not.
bool settings_agree(const daemon_settings& settings, char (&error)[256])
{
    for (const ordered_pair& pair : budgets_in_order) {
        if (settings.*(pair.wider) < settings.*(pair.narrower)) {
            std::snprintf(error, sizeof error, "%s (%d) is above %s (%d)", pair.narrower_name,
                          settings.*(pair.narrower), pair.wider_name, settings.*(pair.wider));
            return false;
        }
    }
    for (const ordered_pair& pair : prefixes_in_order) {
        if (settings.*(pair.wider) > settings.*(pair.narrower)) {
            std::snprintf(error, sizeof error,
                          "%s (%d) is longer than %s (%d): a wider level has a shorter prefix",
                          pair.wider_name, settings.*(pair.wider), pair.narrower_name,
                          settings.*(pair.narrower));
            return false;
        }
    }
    return true;
}

// True when word is the option name, alone or with "=value"; value is then
// the part after "=", or nullptr.
bool names_option(const char* word, const char* name, const char*& value)
{
    const std::size_t length = std::strlen(name);
    if (std::strncmp(word, name, length) != 0) {
        return false;
    }
    if (word[length] == '\0') {
        value = nullptr;
        return true;
    }
    if (word[length] == '=') {
        value = word + length + 1;
        return true;
    }
    return false;
}

} // namespace

bool parse_listen_address(const char* text, sockaddr_storage& address, socklen_t& length)
{
    // Room for the longest address and its terminator. A host that fills
    // it is refused, not copied: inet_pton takes the length of what it is
    // given before it parses, so the host must end inside the buffer even
    // though no address is that long.
    char host[INET6_ADDRSTRLEN + 2] = {};
    const char* port_text = nullptr;
    if (text[0] == '[') {
        const char* close = std::strchr(text, ']');
        if (close == nullptr || close[1] != ':' ||
            static_cast<std::size_t>(close - text - 1) >= sizeof host) {
            return false;
        }
        std::memcpy(host, text + 1, static_cast<std::size_t>(close - text - 1));
        port_text = close + 2;
    } else {
        const char* colon = std::strrchr(text, ':');
        if (colon == nullptr || static_cast<std::size_t>(colon - text) >= sizeof host) {
            return false;
        }
        std::memcpy(host, text, static_cast<std::size_t>(colon - text));
        port_text = colon + 1;
    }
    in_port_t port = 0;
    if (!parse_port(port_text, port)) {
        return false;
    }
    address = {};
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (text[0] != '[' && inet_pton(AF_INET, host, &ipv4->sin_addr) == 1) {
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = port;
        length = sizeof *ipv4;
        return true;
    }
    if (inet_pton(AF_INET6, host, &ipv6->sin6_addr) == 1) {
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = port;
        length = sizeof *ipv6;
        return true;
    }
    return false;
}

parse_result parse_command_line(int argc, const char* const* argv, daemon_settings& settings,
                                char (&error)[256])
{
    for (int index = 1; index < argc; ++index) {
        const char* word = argv[index];
        if (std::strcmp(word, "--help") == 0) {
            return parse_result::show_help;
        }
        if (std::strcmp(word, "--version") == 0) {
            return parse_result::show_version;
        }
        const char* value = nullptr;
        const count_option_rule* count_option = nullptr;
        for (const auto& rule : count_options) {
            if (names_option(word, rule.name, value)) {
                count_option = &rule;
            }
        }
        const bool is_listen = count_option == nullptr && names_option(word, "--listen", value);
        const bool is_health =
            count_option == nullptr && !is_listen && names_option(word, "--health", value);
        const bool is_allowance = count_option == nullptr && !is_listen && !is_health &&
                                  names_option(word, "--allowance", value);
        const bool is_proxy = count_option == nullptr && !is_listen && !is_health &&
                              !is_allowance && names_option(word, "--proxy-protocol-from", value);
        if (count_option == nullptr && !is_listen && !is_health && !is_allowance && !is_proxy) {
            std::snprintf(error, sizeof error, "unknown option '%s'", word);
            return parse_result::bad_usage;
        }
        const char* name = count_option != nullptr ? count_option->name
                           : is_listen             ? "--listen"
                           : is_health             ? "--health"
                           : is_allowance          ? "--allowance"
                                                   : "--proxy-protocol-from";
        if (value == nullptr) {
            if (index + 1 == argc) {
                std::snprintf(error, sizeof error, "option '%s' needs a value", name);
                return parse_result::bad_usage;
            }
            value = argv[++index];
        }
        if (count_option != nullptr) {
            if (!parse_count(value, count_option->minimum, count_option->maximum,
                             settings.*(count_option->field))) {
                std::snprintf(error, sizeof error,
                              "%s wants a whole number from %d to %d, not '%s'", name,
                              count_option->minimum, count_option->maximum, value);
                return parse_result::bad_usage;
            }
            settings.silent_grace_given |=
                count_option->field == &daemon_settings::silent_grace_seconds;
            continue;
        }
        if (is_allowance) {
            if (settings.allowance_count == max_allowances) {
                std::snprintf(error, sizeof error, "no more than %d allowances", max_allowances);
                return parse_result::bad_usage;
            }
            if (!parse_allowance(value, settings.allowances[settings.allowance_count])) {
                std::snprintf(error, sizeof error,
                              "%s wants ADDRESS/BITS=FACTOR, no bit set past the prefix and a "
                              "factor from 1 to %d, not '%s'",
                              name, max_allowance_factor, value);
                return parse_result::bad_usage;
            }
            ++settings.allowance_count;
            continue;
        }
        if (is_proxy) {
            if (!add_proxy_network(value, settings, error)) {
                return parse_result::bad_usage;
            }
            continue;
        }
        if (is_health) {
            if (!parse_listen_address(value, settings.health_address, settings.health_length)) {
                std::snprintf(error, sizeof error,
                              "%s wants ADDRESS:PORT or [IPV6-ADDRESS]:PORT, not '%s'", name,
                              value);
                return parse_result::bad_usage;
            }
            continue;
        }
        if (settings.listen_count == max_listen_addresses) {
            std::snprintf(error, sizeof error, "no more than %d addresses to listen on",
                          max_listen_addresses);
            return parse_result::bad_usage;
        }
        const int slot = settings.listen_count;
        if (!parse_listen_address(value, settings.listen_addresses[slot],
                                  settings.listen_lengths[slot])) {
            std::snprintf(error, sizeof error,
                          "%s wants ADDRESS:PORT or [IPV6-ADDRESS]:PORT, not '%s'", name, value);
            return parse_result::bad_usage;
        }
        ++settings.listen_count;
    }
    return settings_agree(settings, error) ? parse_result::run : parse_result::bad_usage;
}

level_budget budget_at(const daemon_settings& settings, int level)
{
    if (level == network_level) {
        return {settings.max_per_network, settings.rate_per_network, settings.burst_per_network};
    }
    if (level == block_level) {
        return {settings.max_per_block, settings.rate_per_block, settings.burst_per_block};
    }
    return {settings.max_per_source, settings.rate_per_source, settings.burst_per_source};
}

level_prefixes prefixes_of(const daemon_settings& settings)
{
    return {{settings.ipv4_prefix, settings.ipv4_network_prefix, settings.ipv4_block_prefix},
            {settings.ipv6_prefix, settings.ipv6_network_prefix, settings.ipv6_block_prefix}};
}
