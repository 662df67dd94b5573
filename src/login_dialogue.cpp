#include "login_dialogue.h"

#include "password_generator.h"

#include <cerrno>
#include <cstring>

namespace {

// The fixed settings of the program.
constexpr const char* program_name = "guichet";
constexpr const char* reward_file_name = "flag.txt";
// Read limits, counting the terminating zero byte as fgets does.
constexpr int name_capacity = 120;
constexpr int attempt_capacity = 21;
constexpr int reward_line_capacity = 40;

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
constexpr const char* reason_no_line = "no line to read";

constexpr int exit_success = 0;
constexpr int exit_failure = 1;

static_assert(attempt_capacity == password_capacity,
              "an attempt is read with exactly the room of a password");

void write_plain(std::FILE* out, const char* text)
{
    std::fputs(text, out);
}

void write_line(std::FILE* out, const char* text)
{
    std::fputs(text, out);
    std::fputc('\n', out);
}

// Reads one line as fgets does, leaving the rest of a long line in the
// stream. When the input has ended or failed, the text is empty.
void read_line(std::FILE* in, char* buffer, int capacity)
{
    if (std::fgets(buffer, capacity, in) == nullptr) {
        buffer[0] = '\0';
    }
}

void read_attempt(std::FILE* in, char* attempt)
{
    read_line(in, attempt, attempt_capacity);
    attempt[std::strcspn(attempt, "\n")] = '\0';
}

int report_failure(std::FILE* err, const char* what, const char* why)
{
    std::fprintf(err, "%s: %s: %s\n", program_name, what, why);
    return exit_failure;
}

// Writes the first line of the reward file. A run that cannot hand the
// reward over says why on the error stream and does not report success.
int disclose_reward(std::FILE* out, std::FILE* err)
{
    std::FILE* reward = std::fopen(reward_file_name, "rt");
    if (reward == nullptr) {
        return report_failure(err, reward_file_name, std::strerror(errno));
    }
    char reward_line[reward_line_capacity];
    const bool got_line = std::fgets(reward_line, reward_line_capacity, reward) != nullptr;
    const int read_error = std::ferror(reward) != 0 ? errno : 0;
    std::fclose(reward);
    if (!got_line) {
        return report_failure(err, reward_file_name,
                              read_error != 0 ? std::strerror(read_error) : reason_no_line);
    }
    write_line(out, reward_line);
    return exit_success;
}

} // namespace

int login_dialogue(std::FILE* in, std::FILE* out, std::FILE* err)
{
    char password[password_capacity];
    build_password(password);

    write_line(out, text_identify);
    char name[name_capacity];
    read_line(in, name, name_capacity);
    // The name goes out byte for byte, never as a format.
    write_plain(out, text_hello);
    write_plain(out, name);
    write_line(out, text_ask_password);

    char attempt[attempt_capacity];
    read_attempt(in, attempt);
    write_line(out, text_checking);

    const bool access_granted = std::strcmp(password, attempt) == 0;
    if (!access_granted) {
        write_line(out, text_refused);
        return exit_success;
    }
    write_line(out, text_welcome);
    write_line(out, text_payments);
    return disclose_reward(out, err);
}
