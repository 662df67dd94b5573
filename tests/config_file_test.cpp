// The daemon's configuration file, row by row: what its lines give, how the
// command line wins over them, and how each kind of error names the file,
// the line and the key. Then the file as read from disk, and the file that
// the package ships, every setting taken out of its comment.

#include "config_file.h"

#include "support/files.h"
#include "support/settings_fields.h"
#include "support/sources.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using test_support::allowances_of;
using test_support::count_fields;
using test_support::listen_texts;

// The name that load passes as --config; every expected error begins with it, and every row that
// runs checks it against settings.config_path.
constexpr const char* file_name = "test.conf";

// One row of the table: file text and command line go in, and a parse_result comes out. After that
// come either the settings and listen texts of a row that runs, or the error text of a row that is
// refused. The trailing fields default to empty, so refused rows can pass {} for them.
struct file_case {
    // Becomes the test's name through the generator at the end of the table, so every label holds
    // letters only.
    const char* label;
    std::string text;
    // The command line after --config=test.conf.
    std::vector<const char*> arguments;
    // One of run, bad_file or bad_usage. An error on the command line stays bad_usage even with a
    // file given, as in ACommandLineErrorStaysOne.
    parse_result expected;
    // For rows that run: what the settings hold.
    daemon_settings settings = {};
    // Each address as listen_texts renders it, address then port: "[::1]:4142" in the file is
    // "[::1] 4142" here.
    std::vector<std::string> listen = {};
    // For rows refused: the whole reason.
    std::string reason = {};
};

// gtest prints a failing parameter through PrintTo; printing the label alone keeps the row's text
// and settings out of the output.
void PrintTo(const file_case& row, std::ostream* stream)
{
    *stream << row.label;
}

// The settings that a row gives, from the defaults.
struct made {
    daemon_settings settings;
    // Sets one int field through a pointer to member, such as &daemon_settings::deadline_seconds,
    // and returns the builder so that calls chain. Fields left alone keep daemon_settings'
    // defaults.
    made& count(int daemon_settings::*field, int value)
    {
        settings.*field = value;
        return *this;
    }
    // Appends at allowance_count and then bumps it; rows chain these calls in the order their text
    // gives the entries.
    made& allowance(const char* network, int factor)
    {
        settings.allowances[settings.allowance_count++] = {test_support::network_at(network),
                                                           factor};
        return *this;
    }
    // Same for the load balancers' networks, counted by proxy_network_count.
    made& proxy_network(const char* network)
    {
        settings.proxy_networks[settings.proxy_network_count++] = test_support::network_at(network);
        return *this;
    }
    // Sets the flag too, because expect_settings compares silent_grace_given on its own. A text
    // that names silent-grace therefore differs from the defaults even at the default value, which
    // the shipped-file test relies on.
    made& silent_grace(int seconds)
    {
        settings.silent_grace_seconds = seconds;
        settings.silent_grace_given = true;
        return *this;
    }
    // Lets a made{} chain stand in a file_case's daemon_settings field.
    operator daemon_settings() const { return settings; }
};

// Runs load_settings as the daemon would, on argv "guichetd --config=test.conf" followed by the
// row's arguments, so command-line options always come after the config option. The text goes in
// through a config_text with true. The on-disk test below instead passes false and an empty
// buffer, and it gets the file's own errors.
parse_result load(const std::string& text, const std::vector<const char*>& arguments,
                  daemon_settings& settings, char (&error)[256])
{
    std::vector<const char*> argv{"guichetd", "--config=test.conf"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Static: one buffer shared by every call. Each call overwrites both its bytes and its size,
    // and the buffer outlives the call.
    static config_text given;
    // Copied by size rather than as a C string, so the zero byte of the AZeroByte row reaches the
    // parser.
    std::memcpy(given.bytes, text.data(), text.size());
    given.size = text.size();
    return load_settings(static_cast<int>(argv.size()), argv.data(), settings, given, true, error);
}

// Compares every int field listed in count_fields by its pointer to member, naming the field on a
// mismatch. Then it compares the silent-grace flag and the two network lists. Listen addresses and
// config_path are left to the caller.
void expect_settings(const daemon_settings& actual, const daemon_settings& expected)
{
    for (const auto& [name, field] : count_fields) {
        EXPECT_EQ(actual.*field, expected.*field) << name;
    }
    EXPECT_EQ(actual.silent_grace_given, expected.silent_grace_given);
    EXPECT_EQ(allowances_of(actual), allowances_of(expected));
    EXPECT_EQ(test_support::proxy_networks_of(actual), test_support::proxy_networks_of(expected));
}

class ConfigurationFileTest : public testing::TestWithParam<file_case> {};

TEST_P(ConfigurationFileTest, GivesTheSettingsOrNamesTheLineAndTheKey)
{
    const auto& row = GetParam();
    daemon_settings settings;
    // Zeroed so that a row whose result is wrong, yet which wrote no error, prints an empty
    // message.
    char error[256] = {};
    const parse_result result = load(row.text, row.arguments, settings, error);
    // Stops the row on a wrong result, printing whatever error load wrote.
    ASSERT_EQ(result, row.expected) << error;
    // A refused row is judged by its whole error text alone; the settings after a refusal are
    // never compared.
    if (result != parse_result::run) {
        EXPECT_EQ(std::string(error), row.reason);
        return;
    }
    expect_settings(settings, row.settings);
    EXPECT_EQ(listen_texts(settings), row.listen);
    // load passed --config=test.conf, and a row that runs keeps that path.
    EXPECT_STREQ(settings.config_path, file_name);
}

// Nine addresses to listen on, one too many.
std::string nine_addresses()
{
    std::string text;
    for (int port = 1; port <= 9; ++port) {
        text += "listen = 127.0.0.1:" + std::to_string(port) + "\n";
    }
    return text;
}

// The command-line rows show two things. First, an option given there replaces the file's whole
// list for that key (listen, proxy-protocol-from, allowance), while a list the command line does
// not name keeps the file's entries. Second, the checks between counts see the command line's
// values too: max-per-source = 100 is refused against --max-per-network=90, yet passes once 200
// and 400 come from the command line. Line numbers count blank and comment lines, and a
// disagreement names the line that completed it, with the default max-per-source (40) shown.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigurationFileTest,
    testing::Values(
        file_case{"EmptyKeepsTheDefaults", "", {}, parse_result::run},
        file_case{"CommentsAndBlankLinesAreNothing",
                  "# a comment\n\n   \n\t# indented\n#deadline = 5\n",
                  {},
                  parse_result::run},
        file_case{"KeysAndValuesWithAnyBlanks",
                  "max-per-source = 2\ndeadline=30\n  drop-from \t=  10  \nmax-sessions = 20\r\n"
                  "stop-delay = 5",
                  {},
                  parse_result::run,
                  made{}
                      .count(&daemon_settings::max_per_source, 2)
                      .count(&daemon_settings::deadline_seconds, 30)
                      .count(&daemon_settings::drop_from, 10)
                      .count(&daemon_settings::max_sessions, 20)
                      .count(&daemon_settings::stop_delay_seconds, 5)},
        file_case{"ACountGivenTwiceIsTheLastOne",
                  "deadline = 5\ndeadline = 9\n",
                  {},
                  parse_result::run,
                  made{}.count(&daemon_settings::deadline_seconds, 9)},
        file_case{
            "RepeatableKeysAddUp",
            "listen = 127.0.0.1:4141\nallowance = 198.51.100.0/24=10\nlisten = [::1]:4142\n"
            "allowance = 2001:db8::/32=3\nsilent-grace = 7\n",
            {},
            parse_result::run,
            made{}.allowance("198.51.100.0/24", 10).allowance("2001:db8::/32", 3).silent_grace(7),
            {"127.0.0.1 4141", "[::1] 4142"}},
        file_case{"TheCommandLineWinsOverACount",
                  "deadline = 5\nmax-per-source = 2\n",
                  {"--deadline=9"},
                  parse_result::run,
                  made{}
                      .count(&daemon_settings::deadline_seconds, 9)
                      .count(&daemon_settings::max_per_source, 2)},
        file_case{"TheCommandLineReplacesTheFilesList",
                  "listen = 127.0.0.1:4141\nlisten = 127.0.0.1:4142\nallowance = 10.0.0.0/8=2\n",
                  {"--listen", "127.0.0.1:5000", "--listen=127.0.0.1:5001"},
                  parse_result::run,
                  made{}.allowance("10.0.0.0/8", 2),
                  {"127.0.0.1 5000", "127.0.0.1 5001"}},
        file_case{"TheCommandLineReplacesTheFilesLoadBalancers",
                  "proxy-protocol-from = 192.0.2.0/24\nproxy-protocol-from = 2001:db8::/32\n"
                  "allowance = 10.0.0.0/8=2\n",
                  {"--proxy-protocol-from=127.0.0.1/32", "--allowance=10.1.0.0/16=3"},
                  parse_result::run,
                  made{}.proxy_network("127.0.0.1/32").allowance("10.1.0.0/16", 3)},
        file_case{"TheCommandLineSettlesTheFilesDisagreement",
                  "max-per-source = 100\n",
                  {"--max-per-network=200", "--max-per-block=400"},
                  parse_result::run,
                  made{}
                      .count(&daemon_settings::max_per_source, 100)
                      .count(&daemon_settings::max_per_network, 200)
                      .count(&daemon_settings::max_per_block, 400)},
        file_case{"UnknownKey",
                  "deadline = 5\nverbose = yes\n",
                  {},
                  parse_result::bad_file,
                  {},
                  {},
                  "test.conf:2: unknown key 'verbose'"},
        file_case{"AKeyIsWithoutItsDashes",
                  "--deadline = 5\n",
                  {},
                  parse_result::bad_file,
                  {},
                  {},
                  "test.conf:1: unknown key '--deadline'"},
        file_case{"NotKeyEqualsValue",
                  "\n# a comment\ndeadline 5\n",
                  {},
                  parse_result::bad_file,
                  {},
                  {},
                  "test.conf:3: 'deadline 5' is not key = value"},
        file_case{"NoKey",
                  " = 5\n",
                  {},
                  parse_result::bad_file,
                  {},
                  {},
                  "test.conf:1: '= 5' is not key = value"},
        file_case{"NoValue",
                  "deadline = \t\n",
                  {},
                  parse_result::bad_file,
                  {},
                  {},
                  "test.conf:1: deadline has no value"},
        file_case{"BadValue",
                  "max-per-source = 2\ndeadline = soon\n",
                  {},
                  parse_result::bad_file,
                  {},
                  {},
                  "test.conf:2: deadline wants a whole number from 1 to 86400, not 'soon'"},
        file_case{"ACommentAfterAValueIsPartOfIt",
                  "deadline = 5 # five\n",
                  {},
                  parse_result::bad_file,
                  {},
                  {},
                  "test.conf:1: deadline wants a whole number from 1 to 86400, not '5 # five'"},
        file_case{"BadAddress",
                  "health = 8081\n",
                  {},
                  parse_result::bad_file,
                  {},
                  {},
                  "test.conf:1: health wants ADDRESS:PORT or [IPV6-ADDRESS]:PORT, not '8081'"},
        file_case{"OneAddressTooMany",
                  nine_addresses(),
                  {},
                  parse_result::bad_file,
                  {},
                  {},
                  "test.conf:9: listen: no more than 8 addresses to listen on"},
        file_case{"TheFileNamesNoOtherFile",
                  "config = other.conf\n",
                  {},
                  parse_result::bad_file,
                  {},
                  {},
                  "test.conf:1: config is given on the command line only"},
        file_case{"HelpIsNoKey",
                  "help = yes\n",
                  {},
                  parse_result::bad_file,
                  {},
                  {},
                  "test.conf:1: unknown key 'help'"},
        file_case{"TheFirstErrorIsNamed",
                  "deadline = x\nverbose = yes\n",
                  {},
                  parse_result::bad_file,
                  {},
                  {},
                  "test.conf:1: deadline wants a whole number from 1 to 86400, not 'x'"},
        file_case{"ADisagreementNamesTheLineThatMadeIt",
                  "deadline = 5\nmax-per-network = 10\n",
                  {},
                  parse_result::bad_file,
                  {},
                  {},
                  "test.conf:2: max-per-source (40) is above max-per-network (10)"},
        file_case{"ADisagreementWithTheCommandLine",
                  "max-per-source = 100\n",
                  {"--max-per-network=90"},
                  parse_result::bad_file,
                  {},
                  {},
                  "test.conf:1: max-per-source (100) is above --max-per-network (90)"},
        file_case{"APrefixDisagreementNamesTheLater",
                  "ipv4-network-prefix = 20\nipv4-block-prefix = 22\n",
                  {},
                  parse_result::bad_file,
                  {},
                  {},
                  "test.conf:2: ipv4-block-prefix (22) is longer than ipv4-network-prefix (20): "
                  "a wider level has a shorter prefix"},
        file_case{"ACommandLineErrorStaysOne",
                  "deadline = 5\n",
                  {"--deadline=x"},
                  parse_result::bad_usage,
                  {},
                  {},
                  "--deadline wants a whole number from 1 to 86400, not 'x'"},
        file_case{"AZeroByte",
                  std::string("deadline = 5\n#\0\n", 16),
                  {},
                  parse_result::bad_file,
                  {},
                  {},
                  "test.conf:2: a zero byte"},
        file_case{"ALineTooLong",
                  "# fine\nallowance = " + std::string(600, '1') + "\n",
                  {},
                  parse_result::bad_file,
                  {},
                  {},
                  "test.conf:2: longer than 511 characters"}),
    [](const auto& row_info) { return std::string(row_info.param.label); });

// Read from disk, as --config names it: the file's settings, or why not.
TEST(ConfigurationFileOnDisk, IsReadWholeOrSaysWhyNot)
{
    test_support::temp_dir folder;
    // A path inside a fresh folder, so that it names nothing yet for the first read.
    const std::string path = (folder.path() / "guichetd.conf").string();
    const std::string option = "--config=" + path;
    // Reads from the path. Only the program and --config are given, with false and an empty static
    // buffer, so every setting comes from the file on disk.
    const auto read = [&option](daemon_settings& settings, char(&error)[256]) {
        const char* argv[] = {"guichetd", option.c_str()};
        static config_text text;
        return load_settings(2, argv, settings, text, false, error);
    };
    daemon_settings settings;
    char error[256] = {};
    // No file yet: the error is the path and the system's text for ENOENT, with no line number.
    EXPECT_EQ(read(settings, error), parse_result::bad_file);
    EXPECT_EQ(std::string(error), path + ": No such file or directory");

    // Once the file is written, it is read and applied.
    test_support::write_file(path, "deadline = 33\n");
    ASSERT_EQ(read(settings, error), parse_result::run) << error;
    EXPECT_EQ(settings.deadline_seconds, 33);

    // "#" followed by config_file_capacity spaces is one byte more than the capacity, and all of
    // it is a comment, so only its size can refuse it.
    test_support::write_file(path, "#" + std::string(config_file_capacity, ' '));
    EXPECT_EQ(read(settings, error), parse_result::bad_file);
    EXPECT_EQ(std::string(error), path + ": larger than 65536 bytes");

    // The same path, now a directory: the error is again the path and the system's text, EISDIR
    // here.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_EQ(read(settings, error), parse_result::bad_file);
    EXPECT_EQ(std::string(error), path + ": Is a directory");
}

// The file that the package ships, each "#key = value" taken out of its
// comment: the values are the defaults, and they hold together.
TEST(ShippedConfigurationFile, GivesTheDefaultsOnceUncommented)
{
    // The shipped file, found through the source directory that the build defines; the test stops
    // if the file cannot be opened.
    std::ifstream shipped(GUICHET_SOURCE_DIR "/etc/guichetd.conf");
    ASSERT_TRUE(shipped);
    // Matches a "#" followed at once by a lowercase key, " = " and the rest; the replacement keeps
    // only the group. So "#deadline = 30" becomes "deadline = 30", while prose such as "# The
    // deadline" stays a comment, because a blank follows its "#".
    const std::regex setting(R"(#([a-z0-9-]+ = .*))");
    std::string uncommented;
    for (std::string line; std::getline(shipped, line);) {
        // getline drops the newline, so each line gets it back; without it, the lines would run
        // together into one.
        uncommented += std::regex_replace(line, setting, "$1") + "\n";
    }
    daemon_settings settings;
    char error[256] = {};
    ASSERT_EQ(load(uncommented, {}, settings, error), parse_result::run) << error;
    // The shipped values equal the defaults apart from the example allowance and load balancer
    // network. silent-grace is given at its default value, so only its flag differs.
    expect_settings(settings, made{}
                                  .allowance("198.51.100.7/32", 10)
                                  .proxy_network("192.0.2.0/24")
                                  .silent_grace(daemon_settings{}.silent_grace_seconds));
    // One listen address, plus a health address of some length.
    EXPECT_EQ(listen_texts(settings), std::vector<std::string>{"127.0.0.1 4141"});
    EXPECT_NE(settings.health_length, 0U);
}

} // namespace
