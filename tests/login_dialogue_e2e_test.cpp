// The real program, driven as a person drives it: wait for each prompt,
// answer it, and compare every byte it writes and its exit status.

#include "support/clock.h"
#include "support/dialogue_texts.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace test_support;

// Set GUICHET_TEST_WRAPPER to run the program under a tool, for instance
// "valgrind --error-exitcode=99 --leak-check=full --quiet".
const std::vector<std::string> wrapper = words_of_environment("GUICHET_TEST_WRAPPER");
const auto prompt_timeout = wrapper.empty() ? 10s : 60s;

enum class reward { short_line, line_of_38, line_of_39, long_line, empty, missing, directory };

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
    }
}

using from_password = std::function<std::string(const std::string& password)>;

struct dialogue_case {
    const char* label;
    // Sent once the name prompt is out; nullopt closes the input instead.
    std::optional<from_password> name_line;
    // Sent once the password prompt is out; nullopt closes the input right
    // after the name instead.
    std::optional<from_password> password_line;
    reward reward_file;
    from_password expected_output;
    std::string expected_errors;
    int expected_status;
    std::vector<std::string> arguments = {};
};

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
        {"right_password", text("Ana\n"), the_password(), reward::short_line,
         granted_with("Ana\n", short_reward + "\n"), "", 0},
        {"wrong_password", text("Ana\n"), text("not-the-password\n"), reward::short_line,
         refused_after("Ana\n"), "", 0},
        {"empty_password", text("Ana\n"), text("\n"), reward::short_line, refused_after("Ana\n"),
         "", 0},
        {"password_with_a_letter_in_the_other_case", text("Ana\n"),
         [](const std::string& password) { return flip_case_of_first_letter(password) + "\n"; },
         reward::short_line, refused_after("Ana\n"), "", 0},
        {"password_missing_its_last_character", text("Ana\n"),
         [](const std::string& password) { return password.substr(0, 19) + "\n"; },
         reward::short_line, refused_after("Ana\n"), "", 0},
        {"only_twenty_bytes_are_compared", text("Ana\n"), the_password(" \r and more\n"),
         reward::short_line, granted_with("Ana\n", short_reward + "\n"), "", 0},
        {"password_with_carriage_return", text("Ana\n"), the_password("\r\n"), reward::short_line,
         granted_with("Ana\n", short_reward + "\n"), "", 0},
        {"zero_byte_ends_the_attempt", text("Ana\n"),
         [](const std::string& password) {
             return password.substr(0, 10) + std::string(1, '\0') + password.substr(10) + "\n";
         },
         reward::short_line, refused_after("Ana\n"), "", 0},
        {"empty_name", text("\n"), text("x\n"), reward::short_line, refused_after("\n"), "", 0},
        {"name_is_never_a_format", text("%s%n%x%p\n"), text("x\n"), reward::short_line,
         refused_after("%s%n%x%p\n"), "", 0},
        {"name_bytes_go_out_as_read", text("\xff\xfe\x1b[2J\r\n"), text("x\n"), reward::short_line,
         refused_after("\xff\xfe\x1b[2J\r\n"), "", 0},
        {"zero_byte_ends_the_name", text(std::string("ab\0cd\n", 6)), text("x\n"),
         reward::short_line, refused_after("ab"), "", 0},
        {"name_of_118_bytes_fits", text(std::string(118, 'n') + "\n"), the_password(),
         reward::short_line, granted_with(std::string(118, 'n') + "\n", short_reward + "\n"), "",
         0},
        {"name_of_119_bytes_leaves_an_empty_attempt", text(long_name + "\n"), std::nullopt,
         reward::short_line, refused_after(long_name), "", 0},
        {"long_name_spills_into_the_attempt", text(long_name + "xyz\n"), std::nullopt,
         reward::short_line, refused_after(long_name), "", 0},
        {"password_spilled_from_the_name_line",
         [](const std::string& password) { return long_name + password + "\n"; }, std::nullopt,
         reward::short_line, granted_with(long_name, short_reward + "\n"), "", 0},
        {"input_ends_before_the_name", std::nullopt, std::nullopt, reward::short_line,
         refused_after(""), "", 0},
        {"input_ends_before_the_password", text("Ana\n"), std::nullopt, reward::short_line,
         refused_after("Ana\n"), "", 0},
        {"input_ends_inside_the_name", text("Ana"), std::nullopt, reward::short_line,
         refused_after("Ana"), "", 0},
        {"arguments_are_ignored",
         text("Ana\n"),
         text("x\n"),
         reward::short_line,
         refused_after("Ana\n"),
         "",
         0,
         {"--help", "flag.txt"}},
        {"reward_line_of_38_bytes", text("Ana\n"), the_password(), reward::line_of_38,
         granted_with("Ana\n", reward_38 + "\n"), "", 0},
        {"reward_line_of_39_bytes", text("Ana\n"), the_password(), reward::line_of_39,
         granted_with("Ana\n", std::string(39, 's') + "\n"), "", 0},
        {"reward_line_cut_at_39_bytes", text("Ana\n"), the_password(), reward::long_line,
         granted_with("Ana\n", std::string(39, 'l') + "\n"), "", 0},
        {"reward_file_missing", text("Ana\n"), the_password(), reward::missing,
         granted_with("Ana\n", ""), "guichet: flag.txt: No such file or directory\n", 1},
        {"reward_file_is_a_directory", text("Ana\n"), the_password(), reward::directory,
         granted_with("Ana\n", ""), "guichet: flag.txt: Is a directory\n", 1},
        {"reward_file_empty", text("Ana\n"), the_password(), reward::empty,
         granted_with("Ana\n", ""), "guichet: flag.txt: no line to read\n", 1},
        {"wrong_password_never_opens_the_reward", text("Ana\n"), text("x\n"), reward::missing,
         refused_after("Ana\n"), "", 0},
    };
}

void PrintTo(const dialogue_case& row, std::ostream* stream)
{
    *stream << row.label;
}

class dialogue_test : public testing::TestWithParam<dialogue_case> {};

// Each answer goes out only once its prompt has arrived, which a program
// with buffered output would never send before reading. The password of a
// run follows from the second in which it started; a run whose second the
// clock cannot tell is started again.
TEST_P(dialogue_test, writes_exactly_the_expected_bytes)
{
    const dialogue_case& row = GetParam();
    temp_dir folder;
    place_reward(folder.path(), row.reward_file);

    std::vector<std::string> argv = wrapper;
    argv.push_back(GUICHET_PROGRAM);
    argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());

    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::timespec before_start = read_wall_clock();
        child_process program(argv, folder.path());
        ASSERT_TRUE(program.output().await(prompt_identify, prompt_timeout))
            << "no name prompt; got:\n"
            << visible(program.output().received());
        const auto second = drawing_second(before_start, read_wall_clock());
        if (!second) {
            continue;
        }
        const std::string password = password_of_second(*second);

        if (row.name_line) {
            program.output().send((*row.name_line)(password));
        }
        if (row.name_line && row.password_line) {
            ASSERT_TRUE(program.output().await(prompt_password, prompt_timeout))
                << "no password prompt; got:\n"
                << visible(program.output().received());
            program.output().send((*row.password_line)(password));
        }
        program.output().close_input();

        EXPECT_TRUE(program.output().read_to_end(prompt_timeout)) << "output never ended";
        EXPECT_TRUE(program.errors().read_to_end(prompt_timeout)) << "errors never ended";
        EXPECT_EQ(program.wait(prompt_timeout), row.expected_status);
        EXPECT_EQ(visible(program.output().received()), visible(row.expected_output(password)));
        EXPECT_EQ(program.errors().received(), row.expected_errors);
        return;
    }
    FAIL() << "the clock changed its second during every try";
}

INSTANTIATE_TEST_SUITE_P(table, dialogue_test, testing::ValuesIn(cases()),
                         [](const auto& row_info) { return std::string(row_info.param.label); });

} // namespace
