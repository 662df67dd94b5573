/*
 * One table of options serves both the command line ("--name value" or "--name=value") and the
 * file ("name = value"). Each row gives a kind and, for a whole number, its range and the field of
 * daemon_settings it fills. apply_value parses a value by its row's kind. apply_file_setting and
 * apply_command_line find the row by name, record in settings_reading where each option was given
 * (a line of the file, or on_command_line) and call apply_value. After the last word,
 * check_agreement tests the ordered pairs, naming the file and line when the file gave either
 * setting. budget_at and prefixes_of read the settings back by level.
 */
#include "daemon_settings.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// A day, in seconds: the top of deadline, penalty and silent-grace.
constexpr int max_deadline_seconds = 24 * 60 * 60;
// Longer than any load balancer takes to let an endpoint go.
constexpr int max_stop_delay_seconds = 60 * 60;
// A hundred thousand sessions a second from one source is as good as no
// limit, for a test bench that is one source.
constexpr int max_rate_per_minute = 6'000'000;
constexpr int max_burst = 100'000;
// given_on: the command line gave it.
constexpr int on_command_line = -1;

// A whole number from minimum to maximum, written in decimal and nothing else.
bool parse_count(const char* text, int minimum, int maximum, int& value)
{
    // strtol alone would take a leading blank or a sign; requiring a digit first refuses " 5",
    // "+5" and "-5".
    if (*text < '0' || *text > '9') {
        return false;
    }
    // strtol sets errno only on failure, so errno is cleared first; a number past long's range
    // then shows as ERANGE.
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    // The range check also keeps the value within int before the cast: with 1 to 100, "40" gives
    // 40, "40x" stops at *end and "0" is below the minimum.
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
    // sin_port and sin6_port hold the port in network byte order.
    port = htons(static_cast<std::uint16_t>(value));
    return true;
}

enum class option_kind : std::uint8_t { count, listen, health, allowance, proxy, config };

// One option of the command line, which is also a key of the file.
struct option_rule {
    // The long option's name without its dashes: the file's key.
    const char* name;
    option_kind kind;
    // For a whole number: its range, and the setting it gives.
    int minimum = 0;
    int maximum = 0;
    int daemon_settings::*field = nullptr;
};

// A row's position is its index in reading.given_on, and apply_command_line takes the first row
// whose name matches a word; each name in the ordered pairs below must be a row here.
constexpr option_rule option_table[] = {
    {"listen", option_kind::listen},
    {"config", option_kind::config},
    {"max-sessions", option_kind::count, 1, session_table_size, &daemon_settings::max_sessions},
    {"drop-from", option_kind::count, 1, session_table_size, &daemon_settings::drop_from},
    {"max-per-source", option_kind::count, 1, session_table_size, &daemon_settings::max_per_source},
    {"rate-per-source", option_kind::count, 1, max_rate_per_minute,
     &daemon_settings::rate_per_source},
    {"burst-per-source", option_kind::count, 1, max_burst, &daemon_settings::burst_per_source},
    {"max-per-network", option_kind::count, 1, session_table_size,
     &daemon_settings::max_per_network},
    {"rate-per-network", option_kind::count, 1, max_rate_per_minute,
     &daemon_settings::rate_per_network},
    {"burst-per-network", option_kind::count, 1, max_burst, &daemon_settings::burst_per_network},
    {"max-per-block", option_kind::count, 1, session_table_size, &daemon_settings::max_per_block},
    {"rate-per-block", option_kind::count, 1, max_rate_per_minute,
     &daemon_settings::rate_per_block},
    {"burst-per-block", option_kind::count, 1, max_burst, &daemon_settings::burst_per_block},
    {"ipv4-prefix", option_kind::count, 8, 32, &daemon_settings::ipv4_prefix},
    {"ipv4-network-prefix", option_kind::count, 8, 32, &daemon_settings::ipv4_network_prefix},
    {"ipv4-block-prefix", option_kind::count, 8, 32, &daemon_settings::ipv4_block_prefix},
    {"ipv6-prefix", option_kind::count, 16, 128, &daemon_settings::ipv6_prefix},
    {"ipv6-network-prefix", option_kind::count, 16, 128, &daemon_settings::ipv6_network_prefix},
    {"ipv6-block-prefix", option_kind::count, 16, 128, &daemon_settings::ipv6_block_prefix},
    {"allowance", option_kind::allowance},
    {"deadline", option_kind::count, 1, max_deadline_seconds, &daemon_settings::deadline_seconds},
    {"penalty", option_kind::count, 0, max_deadline_seconds, &daemon_settings::penalty_seconds},
    {"stop-delay", option_kind::count, 0, max_stop_delay_seconds,
     &daemon_settings::stop_delay_seconds},
    {"health", option_kind::health},
    {"proxy-protocol-from", option_kind::proxy},
    {"silent-grace", option_kind::count, 1, max_deadline_seconds,
     &daemon_settings::silent_grace_seconds},
};
// given_on holds settings_option_count marks, one for each row, so the count and the table must
// agree.
static_assert(std::size(option_table) == settings_option_count);

// The option of that name (without its dashes), or -1.
int option_index(const char* name)
{
    for (int index = 0; index < settings_option_count; ++index) {
        if (std::strcmp(option_table[index].name, name) == 0) {
            return index;
        }
    }
    return -1;
}

// Pairs of settings where the first, of a wider level (or the total), may
// not be below the second, of the narrower one; for prefixes, not longer.
struct ordered_pair {
    const char* wider;
    const char* narrower;
};

// In each pair the first setting may not be below the second: drop-from 60 with max-sessions 50 is
// refused.
constexpr ordered_pair budgets_in_order[] = {
    {"max-per-network", "max-per-source"},     {"max-per-block", "max-per-network"},
    {"rate-per-network", "rate-per-source"},   {"rate-per-block", "rate-per-network"},
    {"burst-per-network", "burst-per-source"}, {"burst-per-block", "burst-per-network"},
    {"max-sessions", "max-per-source"},        {"max-sessions", "drop-from"},
};

constexpr ordered_pair prefixes_in_order[] = {
    {"ipv4-network-prefix", "ipv4-prefix"},
    {"ipv4-block-prefix", "ipv4-network-prefix"},
    {"ipv6-network-prefix", "ipv6-prefix"},
    {"ipv6-block-prefix", "ipv6-network-prefix"},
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

// Gives the option its value; on failure, why names the option as shown
// ("--deadline" on the command line, "deadline" in the file).
bool apply_value(const option_rule& rule, const char* shown, const char* value,
                 daemon_settings& settings, char (&why)[256])
{
    switch (rule.kind) {
    case option_kind::count:
        // parse_count writes the field only on success, so a refused value leaves the earlier one
        // in place.
        if (!parse_count(value, rule.minimum, rule.maximum, settings.*(rule.field))) {
            std::snprintf(why, sizeof why, "%s wants a whole number from %d to %d, not '%s'", shown,
                          rule.minimum, rule.maximum, value);
            return false;
        }
        // Marks that silent-grace was given, by either source, so a reader of the settings can
        // tell a chosen value from the default; once set, it stays set.
        settings.silent_grace_given |= rule.field == &daemon_settings::silent_grace_seconds;
        return true;
    case option_kind::allowance:
        if (settings.allowance_count == max_allowances) {
            std::snprintf(why, sizeof why, "%s: no more than %d allowances", shown, max_allowances);
            return false;
        }
        // The value is parsed into the next free slot, but the count rises only on success, so the
        // slot of a refused allowance goes to the next one.
        if (!parse_allowance(value, settings.allowances[settings.allowance_count])) {
            std::snprintf(why, sizeof why,
                          "%s wants ADDRESS/BITS=FACTOR, no bit set past the prefix and a factor "
                          "from 1 to %d, not '%s'",
                          shown, max_allowance_factor, value);
            return false;
        }
        ++settings.allowance_count;
        return true;
    case option_kind::health:
        // One health address: a later one replaces the earlier.
        if (!parse_listen_address(value, settings.health_address, settings.health_length)) {
            std::snprintf(why, sizeof why, "%s wants ADDRESS:PORT or [IPV6-ADDRESS]:PORT, not '%s'",
                          shown, value);
            return false;
        }
        return true;
    case option_kind::proxy:
        if (settings.proxy_network_count == max_proxy_networks) {
            std::snprintf(why, sizeof why, "no more than %d networks for %s", max_proxy_networks,
                          shown);
            return false;
        }
        if (!parse_network(value, settings.proxy_networks[settings.proxy_network_count])) {
            std::snprintf(why, sizeof why,
                          "%s wants ADDRESS/BITS, no bit set past the prefix, not '%s'", shown,
                          value);
            return false;
        }
        ++settings.proxy_network_count;
        return true;
    case option_kind::listen: break;
    case option_kind::config:
        // Only the command line reaches this case, since apply_file_setting refuses config first,
        // so the path kept points into argv; "--config=" gives an empty value, refused here.
        if (*value == '\0') {
            std::snprintf(why, sizeof why, "%s wants a file", shown);
            return false;
        }
        settings.config_path = value;
        return true;
    }
    // Checked before parsing, so a full list is refused whatever the value.
    if (settings.listen_count == max_listen_addresses) {
        std::snprintf(why, sizeof why, "%s: no more than %d addresses to listen on", shown,
                      max_listen_addresses);
        return false;
    }
    const int slot = settings.listen_count;
    if (!parse_listen_address(value, settings.listen_addresses[slot],
                              settings.listen_lengths[slot])) {
        std::snprintf(why, sizeof why, "%s wants ADDRESS:PORT or [IPV6-ADDRESS]:PORT, not '%s'",
                      shown, value);
        return false;
    }
    ++settings.listen_count;
    return true;
}

// The first address, allowance or network of load balancers of the command
// line replaces the list that the file gave.
void replace_file_list(const option_rule& rule, daemon_settings& settings, int given_on)
{
    // Any mark but on_command_line empties the list, so the first address, allowance or network on
    // the command line replaces what the file or the defaults put there; the caller sets the mark
    // just after, so later ones add to it.
    if (given_on == on_command_line) {
        return;
    }
    if (rule.kind == option_kind::listen) {
        settings.listen_count = 0;
    } else if (rule.kind == option_kind::allowance) {
        settings.allowance_count = 0;
    } else if (rule.kind == option_kind::proxy) {
        settings.proxy_network_count = 0;
    }
}

// Two settings that do not hold together, each named as the place that
// gave it names it; with the file's line when the file gave either.
parse_result disagreement(const daemon_settings& settings, const settings_reading& reading,
                          const ordered_pair& pair, const char* relation, const char* why,
                          char (&error)[256])
{
    const int wider = option_index(pair.wider);
    const int narrower = option_index(pair.narrower);
    // A line of the file is positive and on_command_line is -1, so the larger mark is positive
    // whenever the file gave either setting.
    const int line = std::max(reading.given_on[wider], reading.given_on[narrower]);
    const bool in_file = line > 0;
    // A name gets its dashes when the message is about the command line alone, or when the command
    // line gave that setting though the file gave the other.
    const auto dashes = [in_file, &reading](int index) {
        return !in_file || reading.given_on[index] == on_command_line ? "--" : "";
    };
    char where[160] = "";
    if (in_file) {
        std::snprintf(where, sizeof where, "%s:%d: ", reading.file, line);
    }
    std::snprintf(error, sizeof error, "%s%s%s (%d) %s %s%s (%d)%s", where, dashes(narrower),
                  pair.narrower, settings.*(option_table[narrower].field), relation, dashes(wider),
                  pair.wider, settings.*(option_table[wider].field), why);
    // The error is the file's when the message names a line, and the usage's otherwise.
    return in_file ? parse_result::bad_file : parse_result::bad_usage;
}

// Whether the settings hold together; error says why not.
parse_result check_agreement(const daemon_settings& settings, const settings_reading& reading,
                             char (&error)[256])
{
    // Pairs are tested in table order, and only the first that fails is told.
    for (const ordered_pair& pair : budgets_in_order) {
        if (settings.*(option_table[option_index(pair.wider)].field) <
            settings.*(option_table[option_index(pair.narrower)].field)) {
            return disagreement(settings, reading, pair, "is above", "", error);
        }
    }
    for (const ordered_pair& pair : prefixes_in_order) {
        // Here the wider level's prefix may not be longer: ipv4-prefix 24 with ipv4-network-prefix
        // 28 fails, and when the file gave neither, the message reads "--ipv4-network-prefix (28)
        // is longer than --ipv4-prefix (24): a wider level has a shorter prefix".
        if (settings.*(option_table[option_index(pair.wider)].field) >
            settings.*(option_table[option_index(pair.narrower)].field)) {
            // Said of the wider level: its prefix is the one too long.
            const ordered_pair turned{pair.narrower, pair.wider};
            return disagreement(settings, reading, turned, "is longer than",
                                ": a wider level has a shorter prefix", error);
        }
    }
    return parse_result::run;
}

// True when word is "--" and the option name, alone or with "=value";
// value is then the part after "=", or nullptr.
bool names_option(const char* word, const char* name, const char*& value)
{
    if (word[0] != '-' || word[1] != '-') {
        return false;
    }
    const std::size_t length = std::strlen(name);
    // strncmp compares only the name's length, so the character after it decides: "--deadline=30"
    // gives "30", "--deadline" alone gives nullptr, "--deadlines" is refused, and "--deadline="
    // gives an empty value, not nullptr.
    if (std::strncmp(word + 2, name, length) != 0) {
        return false;
    }
    if (word[length + 2] == '\0') {
        value = nullptr;
        return true;
    }
    if (word[length + 2] == '=') {
        value = word + length + 3;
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
    // The bracketed form takes the host from between the brackets and wants ':' right after ']':
    // "[::1]:8022" gives the host "::1" and the port 8022.
    if (text[0] == '[') {
        const char* close = std::strchr(text, ']');
        if (close == nullptr || close[1] != ':' ||
            static_cast<std::size_t>(close - text - 1) >= sizeof host) {
            return false;
        }
        std::memcpy(host, text + 1, static_cast<std::size_t>(close - text - 1));
        port_text = close + 2;
    } else {
        // The last colon splits host from port, so an unbracketed "::1:8022" also gives the host
        // "::1", which fails as IPv4 and parses as IPv6 below.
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
    // Zeroed first, so each field not set below, padding and the IPv6 flow and scope fields among
    // them, is zero.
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

// A key of the file: the same table, the name shown without dashes, and the line recorded in
// given_on only when the value is taken.
bool apply_file_setting(daemon_settings& settings, settings_reading& reading, const char* key,
                        const char* value, int line, char (&error)[256])
{
    const int index = option_index(key);
    if (index < 0) {
        std::snprintf(error, sizeof error, "%s:%d: unknown key '%s'", reading.file, line, key);
        return false;
    }
    const option_rule& rule = option_table[index];
    char why[256] = {};
    // config may only name the file from the command line, so the file cannot name another.
    if (rule.kind == option_kind::config) {
        std::snprintf(why, sizeof why, "%s is given on the command line only", key);
    } else if (apply_value(rule, key, value, settings, why)) {
        reading.given_on[index] = line;
        return true;
    }
    std::snprintf(error, sizeof error, "%s:%d: %s", reading.file, line, why);
    return false;
}

parse_result apply_command_line(int argc, const char* const* argv, daemon_settings& settings,
                                settings_reading& reading, char (&error)[256])
{
    for (int index = 1; index < argc; ++index) {
        const char* word = argv[index];
        // --help and --version answer at once, wherever they stand; the words before them are
        // already applied, those after are not read.
        if (std::strcmp(word, "--help") == 0) {
            return parse_result::show_help;
        }
        if (std::strcmp(word, "--version") == 0) {
            return parse_result::show_version;
        }
        const char* value = nullptr;
        int option = 0;
        while (option < settings_option_count &&
               !names_option(word, option_table[option].name, value)) {
            ++option;
        }
        if (option == settings_option_count) {
            std::snprintf(error, sizeof error, "unknown option '%s'", word);
            return parse_result::bad_usage;
        }
        const option_rule& rule = option_table[option];
        char shown[48];
        std::snprintf(shown, sizeof shown, "--%s", rule.name);
        // With no "=value" the next word is the value, whatever it is: "--deadline --penalty"
        // gives deadline the value "--penalty", which parse_count refuses.
        if (value == nullptr) {
            if (index + 1 == argc) {
                std::snprintf(error, sizeof error, "option '%s' needs a value", shown);
                return parse_result::bad_usage;
            }
            value = argv[++index];
        }
        replace_file_list(rule, settings, reading.given_on[option]);
        // The mark is set before the value is parsed; on failure the whole command line is refused
        // anyway.
        reading.given_on[option] = on_command_line;
        if (!apply_value(rule, shown, value, settings, error)) {
            return parse_result::bad_usage;
        }
    }
    // Checked once, after every word, so the options' order does not matter: "--drop-from 60
    // --max-sessions 80" passes.
    return check_agreement(settings, reading, error);
}

// load_settings calls this first to learn --config's path; the marks of this reading are thrown
// away.
parse_result parse_command_line(int argc, const char* const* argv, daemon_settings& settings,
                                char (&error)[256])
{
    settings_reading reading;
    return apply_command_line(argc, argv, settings, reading, error);
}

level_budget budget_at(const daemon_settings& settings, int level)
{
    // The network and block levels have their own three settings each; any other level gets the
    // per-source ones.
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
    // IPv4 first, then IPv6, each from the address's prefix to the block's.
    return {{settings.ipv4_prefix, settings.ipv4_network_prefix, settings.ipv4_block_prefix},
            {settings.ipv6_prefix, settings.ipv6_network_prefix, settings.ipv6_block_prefix}};
}
