// Drives the whole dialogue in-process with arbitrary bytes as its input,
// once with a reward file in the working directory and once without, and
// checks what must hold for every input.
//
// Every "{pw}" in an input is replaced by the password of the current second
// before the run, so that the granted path is reachable from the corpus.

#include "login_dialogue.h"
#include "password_generator.h"
#include "support/clock.h"
#include "support/dialogue_texts.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

using namespace test_support;

const std::string reward_line = "fuzz reward line\n";

std::string with_reward_dir;
std::string without_reward_dir;
// libFuzzer opens its corpus by relative paths between runs: every run goes
// back to the folder it started in.
int starting_dir = -1;

[[noreturn]] void violated(const char* what, std::string_view input, std::string_view output)
{
    std::fprintf(stderr, "invariant violated: %s\ninput (%zu bytes), output:\n", what,
                 input.size());
    std::fwrite(output.data(), 1, output.size(), stderr);
    std::abort();
}

std::string make_folder()
{
    char pattern[] = "/tmp/guichet-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern;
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

struct run_output {
    std::string output;
    std::string errors;
    int status;
};

run_output run_dialogue(const std::string& input)
{
    // fmemopen wants a writable buffer even to read.
    std::string buffer = input;
    std::FILE* in = fmemopen(buffer.data(), buffer.size(), "r");
    char* out_data = nullptr;
    std::size_t out_size = 0;
    char* err_data = nullptr;
    std::size_t err_size = 0;
    std::FILE* out = open_memstream(&out_data, &out_size);
    std::FILE* err = open_memstream(&err_data, &err_size);
    if (in == nullptr || out == nullptr || err == nullptr) {
        std::perror("stream");
        std::abort();
    }
    const int status = login_dialogue(in, out, err);
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
    run_output result{std::string(out_data, out_size), std::string(err_data, err_size), status};
    std::free(out_data);
    std::free(err_data);
    return result;
}

void check_run(const std::string& input, bool reward_present)
{
    const std::time_t before = std::time(nullptr);
    const run_output run = run_dialogue(input);
    const std::time_t after = std::time(nullptr);
    const std::string& output = run.output;

    std::size_t position = 0;
    const std::string name = model_read(input, position, 120);
    std::string attempt = model_read(input, position, 21);
    attempt.resize(std::min(attempt.size(), attempt.find('\n')));

    const std::string opening = prompt_identify + greeting + name + prompt_password + checking;
    if (output.compare(0, opening.size(), opening) != 0) {
        violated("the run does not open with the prompt, the greeting and the check", input,
                 output);
    }
    const std::string verdict = output.substr(opening.size());
    const std::string granted = welcome + (reward_present ? reward_line + "\n" : "");
    const bool was_refused = verdict == refused && run.status == 0 && run.errors.empty();
    const bool was_granted =
        verdict == granted &&
        (reward_present
             ? run.status == 0 && run.errors.empty()
             : run.status == 1 && run.errors == "guichet: flag.txt: No such file or directory\n");
    if (!was_refused && !was_granted) {
        violated("the verdict is neither a refusal nor a grant", input, output);
    }
    // Within one second the verdict is known exactly.
    if (before == after && was_granted != (attempt == password_of_second(before))) {
        violated("the verdict does not follow from the attempt", input, output);
    }
    for (const std::time_t second : {before, after}) {
        const std::string password = password_of_second(second);
        if (output.find(password) != std::string::npos &&
            input.find(password) == std::string::npos) {
            violated("the password appears in the output", input, output);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    starting_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    with_reward_dir = make_folder();
    without_reward_dir = make_folder();
    std::FILE* reward = std::fopen((with_reward_dir + "/flag.txt").c_str(), "w");
    std::fputs(reward_line.c_str(), reward);
    std::fputs("second line, never shown\n", reward);
    std::fclose(reward);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string input = substitute_password(bytes, password_of_second(std::time(nullptr)));
    for (const bool reward_present : {true, false}) {
        if (chdir((reward_present ? with_reward_dir : without_reward_dir).c_str()) != 0) {
            std::perror("chdir");
            std::abort();
        }
        check_run(input, reward_present);
    }
    if (fchdir(starting_dir) != 0) {
        std::perror("fchdir");
        std::abort();
    }
    return 0;
}
