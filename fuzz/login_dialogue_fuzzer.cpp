// Drives the whole dialogue in-process with arbitrary bytes as its input and
// checks what must hold for every input, in three runs: with a reward file
// in the working directory, without one, and with a reward file and an
// output that stops taking bytes part of the way through.
//
// In an input:
//   "{pw}"      stands for the password of the current second, so that the
//               granted path is reachable from the corpus;
//   "{flag}"    ends the dialogue's input: what follows it is the content of
//               the reward file (without it the file holds one plain line);
//   "{fail N}"  makes the failing output take N bytes (without it, as many
//               bytes as the input has).

#include "login_dialogue.h"
#include "password_generator.h"
#include "support/clock.h"
#include "support/dialogue_texts.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

using namespace test_support;

// What the dialogue reads, counting the terminating zero byte as fgets does.
constexpr std::size_t name_capacity = 120;
constexpr std::size_t attempt_capacity = 21;
// The most of the reward file's first line that is handed over.
constexpr std::size_t reward_line_limit = 39;

const std::string default_reward = "fuzz reward line\nsecond line, never shown\n";
const std::string lost_output_report = "guichet: standard output: No space left on device\n";

std::string with_reward_dir;
std::string without_reward_dir;
// libFuzzer opens its corpus by relative paths between runs: every run goes
// back to the folder it started in.
int starting_dir = -1;

void remove_folders()
{
    std::error_code ignored;
    std::filesystem::remove_all(with_reward_dir, ignored);
    std::filesystem::remove_all(without_reward_dir, ignored);
}

[[noreturn]] void violated(const char* what, std::string_view input, std::string_view output)
{
    std::fprintf(stderr, "invariant violated: %s\ninput (%zu bytes), output:\n", what,
                 input.size());
    std::fwrite(output.data(), 1, output.size(), stderr);
    remove_folders();
    std::abort();
}

[[noreturn]] void system_failed(const char* what)
{
    std::perror(what);
    std::abort();
}

std::string make_folder()
{
    char pattern[] = "/tmp/guichet-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        system_failed("mkdtemp");
    }
    return pattern;
}

void write_reward_file(const std::string& content)
{
    const std::string path = with_reward_dir + "/flag.txt";
    std::FILE* reward = std::fopen(path.c_str(), "wb");
    if (reward == nullptr) {
        system_failed(path.c_str());
    }
    const bool written = std::fwrite(content.data(), 1, content.size(), reward) == content.size();
    if (std::fclose(reward) != 0 || !written) {
        system_failed(path.c_str());
    }
}

std::string substitute_password(std::string_view data, const std::string& password)
{
    constexpr std::string_view token = "{pw}";
    std::string input;
    for (std::size_t at = 0; at < data.size();) {
        if (data.substr(at, token.size()) == token) {
            input += password;
            at += token.size();
        } else {
            input += data[at++];
        }
    }
    return input;
}

// One input taken apart: the dialogue's input, the reward file and the
// number of bytes the failing output takes.
struct fuzz_case {
    std::string dialogue_input;
    std::string reward_content;
    std::size_t output_budget;
};

fuzz_case split_input(std::string input)
{
    fuzz_case parts{"", default_reward, input.size()};
    constexpr std::string_view fail_token = "{fail ";
    const auto fail_at = input.find(fail_token);
    if (fail_at != std::string::npos) {
        const auto end = input.find('}', fail_at);
        if (end != std::string::npos) {
            const std::string digits =
                input.substr(fail_at + fail_token.size(), end - fail_at - fail_token.size());
            parts.output_budget = std::strtoul(digits.c_str(), nullptr, 10) % 4096;
            input.erase(fail_at, end + 1 - fail_at);
        }
    }
    constexpr std::string_view flag_token = "{flag}";
    const auto flag_at = input.find(flag_token);
    if (flag_at != std::string::npos) {
        parts.reward_content = input.substr(flag_at + flag_token.size());
        input.resize(flag_at);
    }
    parts.dialogue_input = std::move(input);
    return parts;
}

// What one fgets with the given capacity takes from the input at position,
// as the dialogue sees it: cut at the first zero byte.
std::string model_read(std::string_view input, std::size_t& position, std::size_t capacity)
{
    const std::string_view rest = input.substr(position);
    std::size_t taken = 0;
    while (taken < rest.size() && taken + 1 < capacity) {
        if (rest[taken++] == '\n') {
            break;
        }
    }
    position += taken;
    const std::string_view line = rest.substr(0, taken);
    return std::string(line.substr(0, line.find('\0')));
}

// What a granted run hands over from a reward file: the output after the
// welcome, and the report on the error stream.
struct reward_result {
    std::string output;
    std::string errors;
};

reward_result model_reward(const std::string& content)
{
    const std::string_view head = std::string_view(content).substr(0, reward_line_limit);
    const auto line_feed = head.find('\n');
    const std::string_view line =
        line_feed == std::string_view::npos ? head : head.substr(0, line_feed + 1);
    const auto failure = [](const char* reason) {
        return reward_result{"", std::string("guichet: flag.txt: ") + reason + "\n"};
    };
    if (line.empty()) {
        return failure("no line to read");
    }
    if (line[0] == '\n') {
        return failure("the first line is empty");
    }
    if (line.find('\0') != std::string_view::npos) {
        return failure("the first line holds a zero byte");
    }
    return {std::string(line) + "\n", ""};
}

// An output that takes budget bytes and then fails as a full disk does. A
// write that does not fit is cut short, which the C library takes for a
// failure of the stream.
struct limited_output {
    std::string taken;
    std::size_t budget;
    bool refused = false;
};

ssize_t write_limited(void* cookie, const char* data, std::size_t size)
{
    auto& output = *static_cast<limited_output*>(cookie);
    const std::size_t put = std::min(output.budget - output.taken.size(), size);
    output.taken.append(data, put);
    if (put < size) {
        output.refused = true;
        errno = ENOSPC;
    }
    return static_cast<ssize_t>(put);
}

struct run_output {
    std::string output;
    std::string errors;
    dialogue_outcome outcome;
    bool output_refused;
};

std::FILE* open_output(limited_output& output)
{
    const cookie_io_functions_t functions{nullptr, write_limited, nullptr, nullptr};
    std::FILE* stream = fopencookie(&output, "w", functions);
    if (stream != nullptr) {
        // As the program sets its standard output: every write goes through.
        std::setvbuf(stream, nullptr, _IONBF, 0);
    }
    return stream;
}

run_output run_dialogue(const std::string& input, std::size_t output_budget)
{
    // fmemopen wants a writable buffer even to read.
    std::string buffer = input;
    std::FILE* in = fmemopen(buffer.data(), buffer.size(), "r");
    limited_output out_data{"", output_budget};
    char* err_data = nullptr;
    std::size_t err_size = 0;
    std::FILE* out = open_output(out_data);
    std::FILE* err = open_memstream(&err_data, &err_size);
    if (in == nullptr || out == nullptr || err == nullptr) {
        system_failed("stream");
    }
    const dialogue_outcome outcome = login_dialogue(in, out, err).outcome;
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
    run_output result{out_data.taken, std::string(err_data, err_size), outcome, out_data.refused};
    std::free(err_data);
    return result;
}

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

void check_run(const fuzz_case& parts, bool reward_present, std::size_t output_budget)
{
    const std::string& input = parts.dialogue_input;
    const std::time_t before = std::time(nullptr);
    const run_output run = run_dialogue(input, output_budget);
    const std::time_t after = std::time(nullptr);
    const std::string& output = run.output;
    const int status = exit_status_of(run.outcome);

    std::size_t position = 0;
    const std::string name = model_read(input, position, name_capacity);
    std::string attempt = model_read(input, position, attempt_capacity);
    attempt.resize(std::min(attempt.size(), attempt.find('\n')));

    for (const std::time_t second : {before, after}) {
        const std::string password = password_of_second(second);
        if (output.find(password) != std::string::npos &&
            input.find(password) == std::string::npos) {
            violated("the password appears in the output", input, output);
        }
    }

    const std::string opening = prompt_identify + greeting + name + prompt_password + checking;
    if (run.output_refused) {
        // Whatever the verdict, a run that lost output says so and fails.
        if (run.outcome != dialogue_outcome::output_lost || status == 0 ||
            count_of(run.errors, lost_output_report) != 1 || output.size() != output_budget) {
            violated("a failed write is not reported, or the run passes for a complete one", input,
                     output);
        }
        if (opening.compare(0, std::min(opening.size(), output.size()), output, 0,
                            std::min(opening.size(), output.size())) != 0) {
            violated("what got through does not open with the prompt, the greeting and the check",
                     input, output);
        }
        return;
    }
    if (run.outcome == dialogue_outcome::output_lost) {
        violated("the output was lost although every write got through", input, output);
    }
    if (output.compare(0, opening.size(), opening) != 0) {
        violated("the run does not open with the prompt, the greeting and the check", input,
                 output);
    }
    const std::string verdict = output.substr(opening.size());
    const reward_result reward =
        reward_present ? model_reward(parts.reward_content)
                       : reward_result{"", "guichet: flag.txt: No such file or directory\n"};
    const bool was_refused = verdict == refused && status == 0 && run.errors.empty() &&
                             run.outcome == dialogue_outcome::refused;
    const bool was_granted = verdict == welcome + reward.output && run.errors == reward.errors &&
                             status == (reward.errors.empty() ? 0 : 1);
    if (!was_refused && !was_granted) {
        violated("the verdict is neither a refusal nor a grant", input, output);
    }
    // Within one second the verdict is known exactly.
    if (before == after && was_granted != (attempt == password_of_second(before))) {
        violated("the verdict does not follow from the attempt", input, output);
    }
}

void enter(const std::string& folder)
{
    if (chdir(folder.c_str()) != 0) {
        system_failed("chdir");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    starting_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (starting_dir < 0) {
        system_failed("open .");
    }
    with_reward_dir = make_folder();
    without_reward_dir = make_folder();
    std::atexit(remove_folders);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const fuzz_case parts =
        split_input(substitute_password(bytes, password_of_second(std::time(nullptr))));
    write_reward_file(parts.reward_content);
    // An output that never runs out of room.
    const std::size_t unlimited = static_cast<std::size_t>(-1);

    enter(with_reward_dir);
    check_run(parts, true, unlimited);
    check_run(parts, true, parts.output_budget);
    enter(without_reward_dir);
    check_run(parts, false, unlimited);
    if (fchdir(starting_dir) != 0) {
        system_failed("fchdir");
    }
    return 0;
}
