// The real program, driven as a person drives it: wait for each prompt,
// answer it, and compare every byte it writes and its exit status.

#include "support/child_process.h"
#include "support/clock.h"
#include "support/dialogue_texts.h"
#include "support/files.h"
#include "support/visible.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace test_support;

// Set GUICHET_TEST_WRAPPER to run the program under a tool, for instance
// "valgrind --error-exitcode=99 --leak-check=full --quiet".
const std::vector<std::string> wrapper = words_of_environment("GUICHET_TEST_WRAPPER");
const auto prompt_timeout = wrapper.empty() ? 10s : 60s;

enum class reward {
    short_line,
    line_of_38,
    line_of_39,
    long_line,
    empty,
    missing,
    directory,
    empty_first_line,
    zero_byte_in_first_line,
    fifo,
    dev_zero,
};

const std::string short_reward = "Le secret est bien gard\xc3\xa9.\n";
const std::string reward_38 = std::string(38, 'r') + "\n";
const std::string reward_39 = std::string(39, 's') + "\nsecond line\n";
const std::string long_reward = std::string(45, 'l') + "\n";

void place_reward(const std::filesystem::path& folder, reward kind)
{
    const auto file = folder / "flag.txt";
    switch (kind) {
    case reward::short_line: write_file(file, short_reward + "not this one\n"); break;
    case reward::line_of_38: write_file(file, reward_38); break;
    case reward::line_of_39: write_file(file, reward_39); break;
    case reward::long_line: write_file(file, long_reward); break;
    case reward::empty: write_file(file, ""); break;
    case reward::missing: break;
    case reward::directory: std::filesystem::create_directory(file); break;
    case reward::empty_first_line: write_file(file, "\n" + short_reward); break;
    // The zero byte lies past the first byte, where a text would end early.
    case reward::zero_byte_in_first_line: write_file(file, std::string("FL\0AG\n", 6)); break;
    case reward::fifo: ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); break;
    case reward::dev_zero: std::filesystem::create_symlink("/dev/zero", file); break;
    }
}

using from_password = std::function<std::string(const std::string& password)>;

from_password text(const std::string& bytes)
{
    return [bytes](const std::string&) { return bytes; };
}
from_password the_password(const std::string& after = "\n")
{
    return [after](const std::string& password) { return password + after; };
}
from_password refused_after(const std::string& echoed_name)
{
    return text(opening(echoed_name) + refused);
}
from_password granted_with(const std::string& echoed_name, const std::string& reward_output)
{
    return text(opening(echoed_name) + welcome + reward_output);
}
const from_password granted_to_ana = granted_with("Ana\n", short_reward + "\n");
const from_password welcomed_without_reward = granted_with("Ana\n", "");
const from_password nothing = text("");

struct dialogue_case {
    const char* label;
    // Sent once the name prompt is out; nullopt closes the input instead.
    std::optional<from_password> name_line = text("Ana\n");
    // Sent once the password prompt is out; nullopt closes the input right
    // after the name instead.
    std::optional<from_password> password_line = text("not-the-password\n");
    reward reward_file = reward::short_line;
    from_password expected_output = refused_after("Ana\n");
    std::string expected_errors{};
    int expected_status = 0;
    std::vector<std::string> arguments = {};
    // How long the person takes to type the name once asked.
    std::chrono::milliseconds name_delay = 0ms;
    launch_options launch = {};
    // The test stops reading the output before it sends the password.
    bool reader_leaves_before_password = false;
};

// A right password, and a reward file that gives no line: the welcome goes
// out and nothing after it, the reason goes to the error stream, and the run
// does not pass for a success.
dialogue_case unreadable_reward(const char* label, reward kind, const std::string& reason)
{
    return {.label = label,
            .password_line = the_password(),
            .reward_file = kind,
            .expected_output = welcomed_without_reward,
            .expected_errors = "guichet: flag.txt: " + reason + "\n",
            .expected_status = 1};
}

// A right password, and an output that fails: the failure is reported once,
// and the run never passes for a complete one.
dialogue_case lost_output(const char* label, output_target target, const std::string& reason)
{
    return {.label = label,
            .password_line = the_password(),
            .expected_output = nothing,
            .expected_errors = "guichet: standard output: " + reason + "\n",
            .expected_status = 1,
            .launch = {.output = target}};
}

std::string flip_case_of_first_letter(std::string password)
{
    for (char& character : password) {
        if (std::isalpha(static_cast<unsigned char>(character)) != 0) {
            character ^= 0x20;
            return password;
        }
    }
    // No letter at all (about one password in a million): change a character.
    password[0] = password[0] == '0' ? '1' : '0';
    return password;
}

const std::string long_name = std::string(119, 'n');

std::vector<dialogue_case> cases()
{
    return {
        {.label = "RightPassword",
         .password_line = the_password(),
         .expected_output = granted_to_ana},
        {.label = "WrongPassword"},
        {.label = "EmptyPassword", .password_line = text("\n")},
        {.label = "PasswordWithALetterInTheOtherCase",
         .password_line =
             [](const std::string& password) {
                 return flip_case_of_first_letter(password) + "\n";
             }},
        {.label = "PasswordMissingItsLastCharacter",
         .password_line =
             [](const std::string& password) { return password.substr(0, 19) + "\n"; }},
        {.label = "OnlyTwentyBytesAreCompared",
         .password_line = the_password(" \r and more\n"),
         .expected_output = granted_to_ana},
        {.label = "PasswordWithCarriageReturn",
         .password_line = the_password("\r\n"),
         .expected_output = granted_to_ana},
        {.label = "ZeroByteEndsTheAttempt",
         .password_line =
             [](const std::string& password) {
                 return password.substr(0, 10) + std::string(1, '\0') + password.substr(10) + "\n";
             }},
        {.label = "EmptyName", .name_line = text("\n"), .expected_output = refused_after("\n")},
        {.label = "NameIsNeverAFormat",
         .name_line = text("%s%n%x%p\n"),
         .expected_output = refused_after("%s%n%x%p\n")},
        {.label = "NameBytesGoOutAsRead",
         .name_line = text("\xff\xfe\x1b[2J\r\n"),
         .expected_output = refused_after("\xff\xfe\x1b[2J\r\n")},
        {.label = "ZeroByteEndsTheName",
         .name_line = text(std::string("ab\0cd\n", 6)),
         .expected_output = refused_after("ab")},
        {.label = "NameOf118BytesFits",
         .name_line = text(std::string(118, 'n') + "\n"),
         .password_line = the_password(),
         .expected_output = granted_with(std::string(118, 'n') + "\n", short_reward + "\n")},
        {.label = "NameOf119BytesLeavesAnEmptyAttempt",
         .name_line = text(long_name + "\n"),
         .password_line = std::nullopt,
         .expected_output = refused_after(long_name)},
        {.label = "LongNameSpillsIntoTheAttempt",
         .name_line = text(long_name + "xyz\n"),
         .password_line = std::nullopt,
         .expected_output = refused_after(long_name)},
        {.label = "PasswordSpilledFromTheNameLine",
         .name_line = [](const std::string& password) { return long_name + password + "\n"; },
         .password_line = std::nullopt,
         .expected_output = granted_with(long_name, short_reward + "\n")},
        // The attempt must not keep what an earlier read left in memory.
        {.label = "NameIsThePasswordThenInputEnds",
         .name_line = the_password(),
         .password_line = std::nullopt,
         .expected_output =
             [](const std::string& password) { return opening(password + "\n") + refused; }},
        // The password belongs to the second the run started in, not to the
        // one in which the name came.
        {.label = "NameComesMoreThanASecondLater",
         .password_line = the_password(),
         .expected_output = granted_to_ana,
         .name_delay = 1200ms},
        {.label = "InputEndsBeforeTheName",
         .name_line = std::nullopt,
         .password_line = std::nullopt,
         .expected_output = refused_after("")},
        {.label = "InputEndsBeforeThePassword", .password_line = std::nullopt},
        {.label = "InputEndsInsideTheName",
         .name_line = text("Ana"),
         .password_line = std::nullopt,
         .expected_output = refused_after("Ana")},
        {.label = "ArgumentsAreIgnored", .arguments = {"--help", "flag.txt"}},
        {.label = "RewardLineOf38Bytes",
         .password_line = the_password(),
         .reward_file = reward::line_of_38,
         .expected_output = granted_with("Ana\n", reward_38 + "\n")},
        {.label = "RewardLineOf39Bytes",
         .password_line = the_password(),
         .reward_file = reward::line_of_39,
         .expected_output = granted_with("Ana\n", std::string(39, 's') + "\n")},
        {.label = "RewardLineCutAt39Bytes",
         .password_line = the_password(),
         .reward_file = reward::long_line,
         .expected_output = granted_with("Ana\n", std::string(39, 'l') + "\n")},
        unreadable_reward("RewardFileMissing", reward::missing, "No such file or directory"),
        unreadable_reward("RewardFileIsADirectory", reward::directory, "Is a directory"),
        unreadable_reward("RewardFileEmpty", reward::empty, "no line to read"),
        unreadable_reward("RewardFirstLineEmpty", reward::empty_first_line,
                          "the first line is empty"),
        unreadable_reward("RewardFirstLineHoldsAZeroByte", reward::zero_byte_in_first_line,
                          "the first line holds a zero byte"),
        // Opening a FIFO that nobody writes to would wait forever.
        unreadable_reward("RewardFileIsAFifo", reward::fifo, "not a regular file"),
        unreadable_reward("RewardFileIsADevice", reward::dev_zero, "not a regular file"),
        {.label = "WrongPasswordNeverOpensTheReward", .reward_file = reward::missing},
        lost_output("OutputOnDevFull", output_target::dev_full, "No space left on device"),
        lost_output("OutputClosed", output_target::closed, "Bad file descriptor"),
        {.label = "ReaderGoneWhileBrokenPipesAreIgnored",
         .password_line = the_password(),
         .expected_output = text(prompt_identify + greeting + "Ana\n" + prompt_password),
         .expected_errors = "guichet: standard output: Broken pipe\n",
         .expected_status = 1,
         .reader_leaves_before_password = true},
        {.label = "ReaderGoneEndsTheRunWithSigpipe",
         .password_line = the_password(),
         .expected_output = text(prompt_identify + greeting + "Ana\n" + prompt_password),
         .expected_status = 128 + SIGPIPE,
         .launch = {.sigpipe = broken_pipe_signal::default_action},
         .reader_leaves_before_password = true},
    };
}

void PrintTo(const dialogue_case& row, std::ostream* stream)
{
    *stream << row.label;
}

class DialogueTest : public testing::TestWithParam<dialogue_case> {};

// Each answer goes out only once its prompt has arrived, which a program
// with buffered output would never send before reading. The password of a
// run follows from the second in which it started; a run whose second the
// clock cannot tell is started again. With an output that the test cannot
// read, the answers go out at once.
TEST_P(DialogueTest, WritesExactlyTheExpectedBytes)
{
    const dialogue_case& row = GetParam();
    temp_dir folder;
    place_reward(folder.path(), row.reward_file);

    std::vector<std::string> argv = wrapper;
    argv.push_back(GUICHET_PROGRAM);
    argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
    const bool output_readable = row.launch.output == output_target::pipe;

    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::timespec before_start = read_wall_clock();
        child_process program(argv, folder.path(), row.launch);
        conversation& session = program.output();
        std::string password;
        if (output_readable) {
            ASSERT_TRUE(session.await(prompt_identify, prompt_timeout))
                << "no name prompt; got:\n"
                << visible(session.received());
            const auto second = drawing_second(before_start, read_wall_clock());
            if (!second) {
                continue;
            }
            password = password_of_second(*second);
        }

        std::this_thread::sleep_for(row.name_delay);
        if (row.name_line) {
            session.send((*row.name_line)(password));
        }
        if (row.name_line && row.password_line) {
            if (output_readable) {
                ASSERT_TRUE(session.await(prompt_password, prompt_timeout))
                    << "no password prompt; got:\n"
                    << visible(session.received());
            }
            if (row.reader_leaves_before_password) {
                session.close_output();
            }
            session.send((*row.password_line)(password));
        }
        session.close_input();

        if (output_readable && !row.reader_leaves_before_password) {
            EXPECT_TRUE(session.read_to_end(prompt_timeout)) << "output never ended";
        }
        EXPECT_TRUE(program.errors().read_to_end(prompt_timeout)) << "errors never ended";
        EXPECT_EQ(program.wait(prompt_timeout), row.expected_status);
        EXPECT_EQ(visible(session.received()), visible(row.expected_output(password)));
        EXPECT_EQ(program.errors().received(), row.expected_errors);
        return;
    }
    FAIL() << "the clock changed its second during every try";
}

INSTANTIATE_TEST_SUITE_P(Table, DialogueTest, testing::ValuesIn(cases()),
                         [](const auto& row_info) { return std::string(row_info.param.label); });

} // namespace
