#include "login_dialogue.h"

#include "password_generator.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The fixed settings of the program.
constexpr const char* program_name = "guichet";
constexpr const char* reward_file_name = "flag.txt";
constexpr const char* output_name = "standard output";
// Read limits, counting the terminating zero byte as fgets does.
constexpr std::size_t name_capacity = 120;
constexpr std::size_t attempt_capacity = password_capacity;
constexpr std::size_t reward_line_capacity = 40;

constexpr const char* text_identify = "Veuillez décliner votre identité:";
constexpr const char* text_hello = "Bonjour ";
constexpr const char* text_ask_password = "\nQuel est votre mot de passe?";
constexpr const char* text_checking = "\nVérification du mot de passe en cours ...";
constexpr const char* text_welcome =
    "Bonjour Monsieur Vernac. \nComme toujours, nous sommes heureux de faire affaire avec vous.";
constexpr const char* text_payments =
    "Vous avez plusieurs paiements en attente à récupérer. Veuillez nous transmettre votre "
    "adresse ethereum de la manière prévue auparavant.\n";
constexpr const char* text_refused =
    "Tentative de connexion non désirée. Changement de l'endpoint en cours...";

using name_buffer = char[name_capacity];
using attempt_buffer = char[attempt_capacity];
using reward_line_buffer = char[reward_line_capacity];

// The output as the dialogue writes it. The first write that fails is
// remembered with its reason, and nothing is written after it: the caller
// could not make sense of what followed a gap.
struct dialogue_output {
    std::FILE* stream;
    int failure = 0;
};

bool output_lost(const dialogue_output& out)
{
    return out.failure != 0;
}

void write_plain(dialogue_output& out, const char* text)
{
    if (output_lost(out)) {
        return;
    }
    errno = 0;
    if (std::fputs(text, out.stream) == EOF) {
        out.failure = errno != 0 ? errno : EIO;
    }
}

void write_line(dialogue_output& out, const char* text)
{
    write_plain(out, text);
    write_plain(out, "\n");
}

// Sends what a buffered output holds: all that the dialogue has said must
// be out when it waits for an answer, and when it ends. An unbuffered
// output has sent everything already.
void send_written(dialogue_output& out)
{
    if (output_lost(out) || __fpending(out.stream) == 0) {
        return;
    }
    errno = 0;
    if (std::fflush(out.stream) == EOF) {
        out.failure = errno != 0 ? errno : EIO;
    }
}

// Reads one line as fgets does, leaving the rest of a long line in the
// stream. When the input has ended or failed, the text is empty.
template <std::size_t capacity> void read_line(std::FILE* in, char (&buffer)[capacity])
{
    if (std::fgets(buffer, static_cast<int>(sizeof buffer), in) == nullptr) {
        buffer[0] = '\0';
    }
}

// Sends the question just written, and reads the answer unless the
// question could not go out: the caller would answer blind. False then.
template <std::size_t capacity>
bool read_answer(std::FILE* in, dialogue_output& out, char (&buffer)[capacity])
{
    send_written(out);
    if (output_lost(out)) {
        return false;
    }
    read_line(in, buffer);
    return true;
}

void report_failure(std::FILE* err, const dialogue_result& result)
{
    if (err != nullptr) {
        std::fprintf(err, "%s: %s: %s\n", program_name, failure_subject(result.outcome),
                     failure_text(result.reason));
    }
}

// Reads the first line of an open file as fgets would, at most
// sizeof line - 1 bytes of it. Returns why it is not a line of text to hand
// over, or no_failure when it is one.
int read_first_line(int fd, reward_line_buffer& line)
{
    constexpr std::size_t most = sizeof line - 1;
    std::size_t got = 0;
    while (got < most) {
        const ssize_t part = read(fd, line + got, most - got);
        if (part < 0 && errno == EINTR) {
            continue;
        }
        if (part < 0) {
            return errno;
        }
        if (part == 0) {
            break;
        }
        got += static_cast<std::size_t>(part);
        // The line is whole: no need to ask for the rest of the file.
        if (std::memchr(line + got - static_cast<std::size_t>(part), '\n',
                        static_cast<std::size_t>(part)) != nullptr) {
            break;
        }
    }
    // The line ends after its line feed; what was read past it is dropped.
    std::size_t length = 0;
    bool holds_zero_byte = false;
    while (length < got) {
        const char byte = line[length++];
        if (byte == '\n') {
            break;
        }
        holds_zero_byte = holds_zero_byte || byte == '\0';
    }
    line[length] = '\0';
    if (length == 0) {
        return reward_has_no_line;
    }
    if (line[0] == '\n') {
        return reward_line_empty;
    }
    return holds_zero_byte ? reward_line_holds_zero_byte : no_failure;
}

// Reads the first line of the reward file. It is opened without blocking and
// must be a regular file: a FIFO would hang the run, a device could hand out
// anything. Returns why there is no line to hand over, or no_failure.
int read_reward_line(reward_line_buffer& line)
{
    const int fd = open(reward_file_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    struct stat file_status {};
    int why_not = no_failure;
    if (fstat(fd, &file_status) != 0) {
        why_not = errno;
    } else if (S_ISDIR(file_status.st_mode)) {
        why_not = EISDIR;
    } else if (!S_ISREG(file_status.st_mode)) {
        why_not = reward_not_regular_file;
    } else {
        why_not = read_first_line(fd, line);
    }
    close(fd);
    return why_not;
}

// Asks for the name and the password, and judges the one attempt. False
// for a wrong attempt, and when the output failed before it was asked.
bool ask_for_the_password(std::FILE* in, dialogue_output& out, const password_buffer& password)
{
    write_line(out, text_identify);
    name_buffer name;
    if (!read_answer(in, out, name)) {
        return false;
    }
    // The name goes out byte for byte, never as a format.
    write_plain(out, text_hello);
    write_plain(out, name);
    write_line(out, text_ask_password);
    attempt_buffer attempt;
    if (!read_answer(in, out, attempt)) {
        return false;
    }
    attempt[std::strcspn(attempt, "\n")] = '\0';
    write_line(out, text_checking);
    const bool equal = std::strcmp(password, attempt) == 0;
    explicit_bzero(attempt, sizeof attempt);
    return equal;
}

// The welcome, the payments notice and the first line of the reward file.
dialogue_result grant_access(dialogue_output& out)
{
    write_line(out, text_welcome);
    write_line(out, text_payments);
    if (output_lost(out)) {
        return {dialogue_outcome::output_lost};
    }
    reward_line_buffer reward_line;
    const int why_not = read_reward_line(reward_line);
    if (why_not != no_failure) {
        return {dialogue_outcome::reward_unreadable, why_not};
    }
    write_line(out, reward_line);
    return {dialogue_outcome::granted};
}

} // namespace

dialogue_result login_dialogue(std::FILE* in, std::FILE* out_stream, std::FILE* err)
{
    password_buffer password;
    build_password(password);
    dialogue_output out{out_stream};

    const bool access_granted = ask_for_the_password(in, out, password);
    explicit_bzero(password, sizeof password);

    dialogue_result result;
    if (access_granted && !output_lost(out)) {
        result = grant_access(out);
    } else {
        write_line(out, text_refused);
    }
    send_written(out);
    // A run whose output did not all get through must not pass for a
    // complete one, whatever its verdict.
    if (output_lost(out)) {
        result = {dialogue_outcome::output_lost, out.failure};
    }
    if (result.reason != no_failure) {
        report_failure(err, result);
    }
    return result;
}

int reward_file_problem()
{
    reward_line_buffer line;
    const int problem = read_reward_line(line);
    explicit_bzero(line, sizeof line);
    return problem;
}

const char* failure_text(int reason)
{
    switch (reason) {
    case no_failure: return "no failure";
    case reward_has_no_line: return "no line to read";
    case reward_line_empty: return "the first line is empty";
    case reward_line_holds_zero_byte: return "the first line holds a zero byte";
    case reward_not_regular_file: return "not a regular file";
    default: return reason > 0 ? std::strerror(reason) : "unknown reason";
    }
}

const char* failure_subject(dialogue_outcome outcome)
{
    return outcome == dialogue_outcome::reward_unreadable ? reward_file_name : output_name;
}

int exit_status_of(dialogue_outcome outcome)
{
    switch (outcome) {
    case dialogue_outcome::refused:
    case dialogue_outcome::granted: return 0;
    case dialogue_outcome::reward_unreadable:
    case dialogue_outcome::output_lost: return 1;
    }
    return 1;
}
