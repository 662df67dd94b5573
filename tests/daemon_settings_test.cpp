// The serving daemon's command line, row by row: what each gives, or why
// it is refused.

#include "daemon_settings.h"

#include "support/settings_fields.h"
#include "support/sources.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace {

using test_support::allowances_of;
using test_support::count_fields;
using test_support::proxy_networks_of;

// A row of the table: the arguments that follow the program name, the outcome the parser must
// return, and then either the settings and listen addresses to compare, or a fragment the error
// text must contain. Rows expecting show_help or show_version leave the last three at their
// defaults, since the test checks none of them.
struct command_line_case {
    // Becomes the test's name through the instantiation's name generator and is what PrintTo
    // shows, so it must be a valid gtest name and unique within the table.
    const char* label;
    // Raw pointers: each text they point to must outlive the test run, so rows use literals or
    // strings held in static storage.
    std::vector<const char*> arguments;
    // Compared before anything else; a mismatch ends the row before the settings or the message
    // are looked at.
    parse_result expected;
    // For rows that run: the limits that result.
    daemon_settings limits = {};
    // For rows that run: the addresses to listen on, as "ADDRESS PORT".
    std::vector<std::string> listen = {};
    // For rows refused: a part of the reason.
    std::string reason = {};
};

// Builds settings that differ from a default-constructed daemon_settings only in the four session
// limits, every other field keeping its default. A row expecting limits(2, 10, 20, 30) therefore
// also demands that nothing else changed.
daemon_settings limits(int max_per_source, int drop_from, int max_sessions, int deadline)
{
    daemon_settings settings;
    settings.max_per_source = max_per_source;
    settings.drop_from = drop_from;
    settings.max_sessions = max_sessions;
    settings.deadline_seconds = deadline;
    return settings;
}

// gtest finds this by argument-dependent lookup in the row's namespace and prints the label
// instead of a byte dump of the struct whenever a parameter is shown.
void PrintTo(const command_line_case& row, std::ostream* stream)
{
    *stream << row.label;
}

// Empty fixture: each row is the whole input, and GetParam hands it over.
class CommandLineTest : public testing::TestWithParam<command_line_case> {};

// One run per row: parse, check the outcome, then check either the refusal message or the
// resulting settings and addresses.
TEST_P(CommandLineTest, GivesTheSettingsOrSaysWhyNot)
{
    const auto& row = GetParam();
    // The parser gets a full argv whose first element is a program name, as a process receives it;
    // the rows list only what follows.
    std::vector<const char*> argv{"guichetd"};
    argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
    // The parser fills this in place. It starts default-constructed, so fields that no option
    // touches can be compared with the defaults a row expects.
    daemon_settings settings;
    // Zeroed, so the text streamed after a failed check is a terminated string even when the
    // parser writes nothing into it.
    char error[256] = {};
    // argv.size() is a size_t while the parser takes an int count, hence the cast; the table's
    // longest command line holds only a few dozen entries.
    const parse_result result =
        parse_command_line(static_cast<int>(argv.size()), argv.data(), settings, error);
    // ASSERT rather than EXPECT: on a wrong outcome the row stops here, and the parser's message
    // is appended to show what it objected to.
    ASSERT_EQ(result, row.expected) << error;
    // For a refused row only the message is checked; the settings are not compared.
    if (result == parse_result::bad_usage) {
        // A substring search, so a row names only its telling part, for instance "not '2m'" or
        // "from 1 to 4096", rather than the whole sentence.
        EXPECT_NE(std::string(error).find(row.reason), std::string::npos) << error;
        return;
    }
    // show_help and show_version carry no settings to check.
    if (result != parse_result::run) {
        return;
    }
    // count_fields pairs a printable name with a pointer to a daemon_settings member. Each member
    // is read from both the parsed and the expected settings, and the name goes into the failure
    // message so the differing field is identified.
    for (const auto& [name, field] : count_fields) {
        EXPECT_EQ(settings.*field, row.limits.*field) << name;
    }
    // The flag recording that --silent-grace was given is compared on its own; sources() sets it
    // together with the grace, and the other builders leave it at its default.
    EXPECT_EQ(settings.silent_grace_given, row.limits.silent_grace_given);
    // Allowances and proxy networks are arrays with a count; they are compared through the
    // test_support helpers rather than member by member.
    EXPECT_EQ(allowances_of(settings), allowances_of(row.limits));
    EXPECT_EQ(proxy_networks_of(settings), proxy_networks_of(row.limits));
    // Each listen address must come with the socket length of its family: sizeof(sockaddr_in) for
    // AF_INET, sizeof(sockaddr_in6) for anything else.
    for (int index = 0; index < settings.listen_count; ++index) {
        const auto expected_length = settings.listen_addresses[index].ss_family == AF_INET
                                         ? sizeof(sockaddr_in)
                                         : sizeof(sockaddr_in6);
        EXPECT_EQ(settings.listen_lengths[index], expected_length);
    }
    // Addresses are compared as "ADDRESS PORT" texts in command-line order. Rows without --listen
    // expect an empty list, and ":::4143" is expected back as "[::] 4143".
    EXPECT_EQ(test_support::listen_texts(settings), row.listen);
}

// What a command line with no options must give: 40 sessions per source, dropping from 768, 1024
// sessions and a 120 second deadline. Refused rows carry it too, because limits sits before reason
// in the row.
const daemon_settings defaults = limits(40, 768, 1024, 120);

// Default settings except the penalty. The rows for "--penalty=3600" and "--penalty=0" thus also
// show that nothing else moves, and that 0 is taken here while counts such as --max-per-source
// refuse it.
daemon_settings penalty_of(int seconds)
{
    daemon_settings settings;
    settings.penalty_seconds = seconds;
    return settings;
}

// Default settings except the stop delay. The table takes 5 given as a separate argument and
// refuses 3601, one past the range from 0 to 3600.
daemon_settings stop_delay_of(int seconds)
{
    daemon_settings settings;
    settings.stop_delay_seconds = seconds;
    return settings;
}

// Source-level limits with silent_grace_given set, since a row that passes --silent-grace must
// also report that it was given. EverySourceLimit expects rate 1, burst 2, prefixes 24 and 60, and
// grace 7.
daemon_settings sources(int rate, int burst, int ipv4_prefix, int ipv6_prefix, int grace)
{
    daemon_settings settings;
    settings.rate_per_source = rate;
    settings.burst_per_source = burst;
    settings.ipv4_prefix = ipv4_prefix;
    settings.ipv6_prefix = ipv6_prefix;
    settings.silent_grace_seconds = grace;
    settings.silent_grace_given = true;
    return settings;
}

// Every budget and prefix of the wider levels given.
daemon_settings wider_levels()
{
    // The numbers pass the ordering checks. Caps rise from the default 40 per source to 50 to 70,
    // and rates from 300 to 301. Bursts rise from the default 40 to 45 and 45, equal values being
    // allowed. Prefixes shorten from IPv4 20 to 12, and from the default IPv6 64 to 60 to 44.
    daemon_settings settings;
    settings.max_per_network = 50;
    settings.rate_per_network = 300;
    settings.burst_per_network = 45;
    settings.max_per_block = 70;
    settings.rate_per_block = 301;
    settings.burst_per_block = 45;
    settings.ipv4_network_prefix = 20;
    settings.ipv4_block_prefix = 12;
    settings.ipv6_network_prefix = 60;
    settings.ipv6_block_prefix = 44;
    return settings;
}

daemon_settings with_allowances()
{
    daemon_settings settings;
    // Stored in the order of the options, one slot per --allowance: the network from network_at
    // and its factor. The factors are 10, 3 and 1000, the last being the top of the range 1 to
    // 1000.
    settings.allowances[0] = {test_support::network_at("198.51.100.0/24"), 10};
    settings.allowances[1] = {test_support::network_at("2001:db8::/32"), 3};
    settings.allowances[2] = {test_support::network_at("192.0.2.7/32"), 1000};
    // Set by hand: only the slots below the count are compared as allowances.
    settings.allowance_count = 3;
    return settings;
}

// count options, each its prefix, a number from 0 and its suffix; the
// texts live as long as the test program, as a command line's do.
std::vector<const char*> numbered_options(const std::string& prefix, const std::string& suffix,
                                          int count)
{
    // A deque keeps each string in place when more are appended, so pointers handed out by earlier
    // calls stay valid, whereas a vector could move them as it grows. Being static, the strings
    // also outlive the table that holds the pointers.
    static std::deque<std::string> texts;
    std::vector<const char*> options;
    options.reserve(static_cast<std::size_t>(count));
    for (int index = 0; index < count; ++index) {
        std::string text = prefix;
        text += std::to_string(index);
        text += suffix;
        texts.push_back(std::move(text));
        // The pointer is taken from the copy held in the deque, not from the local text, which was
        // moved from.
        options.push_back(texts.back().c_str());
    }
    return options;
}

std::vector<const char*> allowance_options(int count)
{
    return numbered_options("--allowance=10.", ".0.0/16=2", count);
}

// The settings allowance_options(count) should yield, built from the same pattern: network
// 10.index.0.0/16 with factor 2 in each slot. The table calls it only with max_allowances; the row
// one past that expects a refusal and carries defaults instead.
daemon_settings many_allowances(int count)
{
    daemon_settings settings;
    for (int index = 0; index < count; ++index) {
        settings.allowances[index] = {
            test_support::network_at("10." + std::to_string(index) + ".0.0/16"), 2};
    }
    settings.allowance_count = count;
    return settings;
}

// Appends each network in turn and advances the count as it goes, so the expected list follows the
// order of the --proxy-protocol-from options.
daemon_settings with_proxy_networks(const std::vector<std::string>& networks)
{
    daemon_settings settings;
    for (const std::string& network : networks) {
        settings.proxy_networks[settings.proxy_network_count++] = test_support::network_at(network);
    }
    return settings;
}

std::vector<const char*> proxy_network_options(int count)
{
    return numbered_options("--proxy-protocol-from=10.", ".0.0/16", count);
}

// The same networks as text, for with_proxy_networks, so the accepted row and its expectation are
// built from one pattern.
std::vector<std::string> proxy_networks_counted(int count)
{
    std::vector<std::string> networks;
    networks.reserve(static_cast<std::size_t>(count));
    for (int index = 0; index < count; ++index) {
        networks.push_back("10." + std::to_string(index) + ".0.0/16");
    }
    return networks;
}

// As many characters as the parser's buffer for a host holds, its
// terminator included: longer than any address.
const std::string host_of_the_buffers_size(INET6_ADDRSTRLEN + 2, '1');
// Bracketed form: the expected reason echoes the option from "[" through the whole host, so the
// message must carry the full text even though the host needs one byte more than the buffer holds.
const std::string bracketed_host_of_the_buffers_size =
    "--listen=[" + host_of_the_buffers_size + "]:4141";
// The same host without brackets, followed by ":4141", so the unbracketed path meets the same
// over-long host.
const std::string unbracketed_host_of_the_buffers_size =
    "--listen=" + host_of_the_buffers_size + ":4141";

// Each row becomes one test named after its label. Rows are filled by position, so refused rows
// pass defaults and {} to reach their reason. DropFromAboveTheTotal: 50 sessions leaves drop-from
// at its default 768, above 50, so it is refused. SourceCapEqualToTheTotal shows equality is
// allowed, since 8 per source with 8 in total runs. Several refusals spell out defaults that other
// rows lean on: 80 sessions and a rate of 480 per network, an IPv4 network prefix of 24, and an
// IPv6 prefix of 64 with a network prefix of 56.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineTest,
    testing::Values(
        command_line_case{"NoArgumentsKeepTheDefaults", {}, parse_result::run, defaults},
        command_line_case{
            "EveryLimit",
            {"--max-per-source=2", "--drop-from", "10", "--max-sessions=20", "--deadline", "30"},
            parse_result::run,
            limits(2, 10, 20, 30)},
        command_line_case{"EverySourceLimit",
                          {"--rate-per-source=1", "--burst-per-source", "2", "--ipv4-prefix=24",
                           "--ipv6-prefix", "60", "--silent-grace=7"},
                          parse_result::run,
                          sources(1, 2, 24, 60, 7)},
        command_line_case{"EveryWiderLevel",
                          {"--max-per-network=50", "--rate-per-network=300",
                           "--burst-per-network=45", "--max-per-block", "70",
                           "--rate-per-block=301", "--burst-per-block=45",
                           "--ipv4-network-prefix=20", "--ipv4-block-prefix=12",
                           "--ipv6-network-prefix=60", "--ipv6-block-prefix", "44"},
                          parse_result::run,
                          wider_levels()},
        // A wider level's budgets are never below a narrower one's.
        command_line_case{"NetworkCapBelowTheAddressCap",
                          {"--max-per-network=10"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "--max-per-source (40) is above --max-per-network (10)"},
        command_line_case{"BlockCapBelowTheNetworkCap",
                          {"--max-per-block=79"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "--max-per-network (80) is above --max-per-block (79)"},
        command_line_case{"NetworkRateBelowTheAddressRate",
                          {"--rate-per-source=6000"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "--rate-per-source (6000) is above --rate-per-network (480)"},
        command_line_case{"BlockRateBelowTheNetworkRate",
                          {"--rate-per-block=479"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "--rate-per-network (480) is above --rate-per-block (479)"},
        command_line_case{"NetworkBurstBelowTheAddressBurst",
                          {"--burst-per-network=39"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "--burst-per-source (40) is above --burst-per-network (39)"},
        command_line_case{"BlockBurstBelowTheNetworkBurst",
                          {"--burst-per-block=1"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "--burst-per-network (80) is above --burst-per-block (1)"},
        // A wider level's prefix is never longer than a narrower one's;
        // equal, two levels count the same addresses.
        command_line_case{"Ipv4NetworkPrefixLongerThanTheAddress",
                          {"--ipv4-prefix=24", "--ipv4-network-prefix=28"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "--ipv4-network-prefix (28) is longer than --ipv4-prefix (24)"},
        command_line_case{"Ipv4BlockPrefixLongerThanTheNetwork",
                          {"--ipv4-block-prefix=25"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "--ipv4-block-prefix (25) is longer than --ipv4-network-prefix (24)"},
        command_line_case{"Ipv6NetworkPrefixLongerThanTheAddress",
                          {"--ipv6-network-prefix=65"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "--ipv6-network-prefix (65) is longer than --ipv6-prefix (64)"},
        command_line_case{"Ipv6BlockPrefixLongerThanTheNetwork",
                          {"--ipv6-block-prefix=57"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "--ipv6-block-prefix (57) is longer than --ipv6-network-prefix (56)"},
        command_line_case{"Allowances",
                          {"--allowance=198.51.100.0/24=10", "--allowance", "2001:db8::/32=3",
                           "--allowance=192.0.2.7/32=1000"},
                          parse_result::run,
                          with_allowances()},
        command_line_case{"AsManyAllowancesAsThereIsRoomFor", allowance_options(max_allowances),
                          parse_result::run, many_allowances(max_allowances)},
        command_line_case{"OneAllowanceTooMany",
                          allowance_options(max_allowances + 1),
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "no more than 32 allowances"},
        command_line_case{"AllowanceWithBitsPastItsPrefix",
                          {"--allowance=198.51.100.7/24=10"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "--allowance wants ADDRESS/BITS=FACTOR, no bit set past the prefix and "
                          "a factor from 1 to 1000, not '198.51.100.7/24=10'"},
        command_line_case{"AllowanceOfFactorZero",
                          {"--allowance=198.51.100.0/24=0"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "not '198.51.100.0/24=0'"},
        command_line_case{"AllowanceOfFactorTooLarge",
                          {"--allowance=198.51.100.0/24=1001"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "not '198.51.100.0/24=1001'"},
        command_line_case{"AllowanceWithoutFactor",
                          {"--allowance=198.51.100.0/24"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "not '198.51.100.0/24'"},
        command_line_case{"AllowanceWithoutPrefix",
                          {"--allowance=198.51.100.0=2"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "not '198.51.100.0=2'"},
        command_line_case{"AllowancePrefixPastTheAddress",
                          {"--allowance=10.0.0.0/33=2"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "not '10.0.0.0/33=2'"},
        command_line_case{"AllowanceOfAHostName",
                          {"--allowance=example.org/24=2"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "not 'example.org/24=2'"},
        command_line_case{"ProxyNetworks",
                          {"--proxy-protocol-from=192.0.2.0/24", "--proxy-protocol-from",
                           "2001:db8::/32", "--proxy-protocol-from=127.0.0.1/32"},
                          parse_result::run,
                          with_proxy_networks({"192.0.2.0/24", "2001:db8::/32", "127.0.0.1/32"})},
        command_line_case{"AsManyProxyNetworksAsThereIsRoomFor",
                          proxy_network_options(max_proxy_networks), parse_result::run,
                          with_proxy_networks(proxy_networks_counted(max_proxy_networks))},
        command_line_case{"OneProxyNetworkTooMany",
                          proxy_network_options(max_proxy_networks + 1),
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "no more than 16 networks for --proxy-protocol-from"},
        command_line_case{"ProxyNetworkWithBitsPastItsPrefix",
                          {"--proxy-protocol-from=192.0.2.7/24"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "--proxy-protocol-from wants ADDRESS/BITS, no bit set past the prefix, "
                          "not '192.0.2.7/24'"},
        command_line_case{"ProxyNetworkWithoutPrefix",
                          {"--proxy-protocol-from=192.0.2.7"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "not '192.0.2.7'"},
        command_line_case{"ProxyNetworkOfAHostName",
                          {"--proxy-protocol-from=lb.example/32"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "not 'lb.example/32'"},
        // Older command lines start, and it is noted; nonsense is not taken.
        command_line_case{"SilentGraceOfZero",
                          {"--silent-grace=0"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "--silent-grace wants a whole number from 1 to 86400, not '0'"},
        command_line_case{"SourceCapEqualToTheTotal",
                          {"--max-sessions=8", "--max-per-source=8", "--drop-from=2"},
                          parse_result::run,
                          limits(8, 2, 8, 120)},
        command_line_case{"NoSourceCapOfZero",
                          {"--max-per-source=0"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "--max-per-source wants a whole number from 1 to 4096, not '0'"},
        command_line_case{"NoRateOfZero",
                          {"--rate-per-source=0"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "--rate-per-source wants a whole number from 1 to 6000000, not '0'"},
        command_line_case{"Ipv4PrefixAboveThirtyTwo",
                          {"--ipv4-prefix=33"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "--ipv4-prefix wants a whole number from 8 to 32, not '33'"},
        command_line_case{"Ipv6PrefixTooShort",
                          {"--ipv6-prefix=8"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "--ipv6-prefix wants a whole number from 16 to 128, not '8'"},
        command_line_case{"OptionWithATail",
                          {"--deadlinex=5"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "unknown option '--deadlinex=5'"},
        command_line_case{"NoSilentGraceOfZero",
                          {"--silent-grace=0"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "--silent-grace wants a whole number from 1 to 86400, not '0'"},
        command_line_case{
            "PenaltyOfAnHour", {"--penalty=3600"}, parse_result::run, penalty_of(3600)},
        command_line_case{"StopDelay", {"--stop-delay", "5"}, parse_result::run, stop_delay_of(5)},
        command_line_case{"StopDelayOfAnHourAtMost",
                          {"--stop-delay=3601"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "--stop-delay wants a whole number from 0 to 3600, not '3601'"},
        command_line_case{"ConfigurationFileIsNamedNotRead",
                          {"--config", "/nowhere/guichetd.conf"},
                          parse_result::run,
                          defaults},
        command_line_case{"ConfigurationFileNeedsAName",
                          {"--config="},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "--config wants a file"},
        command_line_case{"NoPenalty", {"--penalty=0"}, parse_result::run, penalty_of(0)},
        command_line_case{"HealthNeedsAnAddress",
                          {"--health=8081"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "--health wants ADDRESS:PORT or [IPV6-ADDRESS]:PORT, not '8081'"},
        command_line_case{"BracketWithoutColon",
                          {"--listen=[::1]4141"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "not '[::1]4141'"},
        command_line_case{
            "ListenOnIpv4AndIpv6",
            {"--listen", "127.0.0.1:4141", "--listen=[::1]:4142", "--listen", ":::4143"},
            parse_result::run,
            defaults,
            {"127.0.0.1 4141", "[::1] 4142", "[::] 4143"}},
        command_line_case{"BadValueBeforeHelpIsReported",
                          {"--deadline=x", "--help"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "--deadline"},
        command_line_case{"Help", {"--help"}, parse_result::show_help},
        command_line_case{"Version", {"--version"}, parse_result::show_version},
        command_line_case{"UnknownOption",
                          {"--verbose"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "unknown option '--verbose'"},
        command_line_case{"PrefixOfAnOptionIsUnknown",
                          {"--max"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "unknown option '--max'"},
        command_line_case{"StrayArgument",
                          {"4141"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "unknown option '4141'"},
        command_line_case{"MissingValue",
                          {"--deadline"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "'--deadline' needs a value"},
        command_line_case{"ZeroIsOutOfRange",
                          {"--max-sessions=0"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "from 1 to 4096"},
        command_line_case{"AboveTheTable",
                          {"--max-sessions=4097"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "from 1 to 4096"},
        command_line_case{
            "NotANumber", {"--deadline=2m"}, parse_result::bad_usage, defaults, {}, "not '2m'"},
        command_line_case{
            "SignedNumber", {"--deadline=+5"}, parse_result::bad_usage, defaults, {}, "not '+5'"},
        command_line_case{"SourceCapAboveTheTotal",
                          {"--max-sessions=4", "--max-per-source=5"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "--max-per-source (5) is above --max-sessions (4)"},
        command_line_case{"DropFromAboveTheTotal",
                          {"--max-sessions=50"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "--drop-from (768) is above --max-sessions (50)"},
        command_line_case{"DropFromAtTheTotalMeansNoEarlyDrop",
                          {"--max-sessions=64", "--drop-from=64"},
                          parse_result::run,
                          limits(40, 64, 64, 120)},
        command_line_case{"HostNameIsNotAnAddress",
                          {"--listen=localhost:4141"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "not 'localhost:4141'"},
        command_line_case{"PortZero",
                          {"--listen=127.0.0.1:0"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "not '127.0.0.1:0'"},
        command_line_case{"PortTooLarge",
                          {"--listen=127.0.0.1:65536"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "not '127.0.0.1:65536'"},
        command_line_case{"NoPort",
                          {"--listen=127.0.0.1"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "not '127.0.0.1'"},
        command_line_case{"UnclosedBracket",
                          {"--listen=[::1:4141"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "not '[::1:4141'"},
        // Hosts as long as the buffer that holds an address and its end:
        // refused, without a read past the buffer (which the sanitizers'
        // strict string checks would report).
        command_line_case{"BracketedHostOfTheBuffersSize",
                          {bracketed_host_of_the_buffers_size.c_str()},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "not '[" + host_of_the_buffers_size},
        command_line_case{"HostOfTheBuffersSize",
                          {unbracketed_host_of_the_buffers_size.c_str()},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "not '" + host_of_the_buffers_size},
        command_line_case{"Ipv4InBrackets",
                          {"--listen=[127.0.0.1]:4141"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "not '[127.0.0.1]:4141'"},
        command_line_case{"TooManyAddresses",
                          {"--listen=127.0.0.1:1", "--listen=127.0.0.1:2", "--listen=127.0.0.1:3",
                           "--listen=127.0.0.1:4", "--listen=127.0.0.1:5", "--listen=127.0.0.1:6",
                           "--listen=127.0.0.1:7", "--listen=127.0.0.1:8", "--listen=127.0.0.1:9"},
                          parse_result::bad_usage,
                          defaults,
                          {},
                          "no more than 8"}),
    [](const auto& row_info) { return std::string(row_info.param.label); });

} // namespace
