/* The yardstick: the same dialogue written as a plain C program over stdio,
 * with the same checks: failed writes reported, the reward file opened
 * without blocking and taken only as a line of text from a regular file,
 * the secrets cleared, and a socket ended in order. It is built and
 * measured by bench/run next to the real program. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char* charsets[] = {"0123456789", "abcdefghijklmnopqrstuvwxyz",
                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "!#$%&()*+,-./:;=?@^_~"};

static int32_t rand_lim(int32_t limit)
{
    int32_t d = 2147483647 / (limit + 1);
    int32_t r;
    do {
        r = rand() / d;
    } while (r > limit);
    return r;
}

static char picker(const char* set)
{
    return set[rand_lim((int32_t)strlen(set) - 1)];
}

static void build_password(char* password)
{
    srand((unsigned)time(NULL));
    password[0] = '\0';
    for (int i = 0; i < 20; i++) {
        char c = picker(charsets[rand_lim(3)]);
        strncat(password, &c, 1);
    }
}

static int out_error;

static void say(const char* text, int line)
{
    if (out_error == 0 && (fputs(text, stdout) == EOF || (line && putchar('\n') == EOF)))
        out_error = errno ? errno : EIO;
}

static int fail(const char* what, const char* why)
{
    fprintf(stderr, "baseline: %s: %s\n", what, why);
    return 1;
}

static const char* read_reward(char* line, size_t size)
{
    int fd = open("flag.txt", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return strerror(errno);
    struct stat st;
    const char* why = NULL;
    ssize_t got = 0;
    if (fstat(fd, &st) != 0)
        why = strerror(errno);
    else if (S_ISDIR(st.st_mode))
        why = strerror(EISDIR);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if ((got = read(fd, line, size - 1)) < 0)
        why = strerror(errno);
    close(fd);
    if (why)
        return why;
    size_t n = 0;
    int zero = 0;
    while (n < (size_t)got) {
        char c = line[n++];
        if (c == '\n')
            break;
        zero |= c == '\0';
    }
    line[n] = '\0';
    if (n == 0)
        return "no line to read";
    if (line[0] == '\n')
        return "the first line is empty";
    return zero ? "the first line holds a zero byte" : NULL;
}

static void end_connection(void)
{
    struct stat st;
    if (fstat(1, &st) != 0 || !S_ISSOCK(st.st_mode) || shutdown(1, SHUT_WR) != 0)
        return;
    char sink[4096];
    time_t give_up = time(NULL) + 2;
    size_t total = 0;
    while (total < (1u << 20) && time(NULL) < give_up) {
        struct pollfd p = {0, POLLIN, 0};
        int ready = poll(&p, 1, 250);
        if (ready <= 0)
            continue;
        ssize_t got = read(0, sink, sizeof sink);
        if (got <= 0)
            return;
        total += (size_t)got;
    }
}

static int dialogue(void)
{
    char name[120], attempt[21], password[21], reward_line[40];
    build_password(password);
    say("Veuillez décliner votre identité:", 1);
    if (out_error)
        return fail("standard output", strerror(out_error));
    if (!fgets(name, sizeof name, stdin))
        name[0] = '\0';
    say("Bonjour ", 0);
    say(name, 0);
    say("\nQuel est votre mot de passe?", 1);
    if (out_error)
        return fail("standard output", strerror(out_error));
    if (!fgets(attempt, sizeof attempt, stdin))
        attempt[0] = '\0';
    attempt[strcspn(attempt, "\n")] = '\0';
    say("\nVérification du mot de passe en cours ...", 1);
    int granted = strcmp(password, attempt) == 0;
    explicit_bzero(password, sizeof password);
    explicit_bzero(attempt, sizeof attempt);
    if (!granted) {
        say("Tentative de connexion non désirée. Changement de l'endpoint en cours...", 1);
    } else {
        say("Bonjour Monsieur Vernac. \nComme toujours, nous sommes heureux de faire affaire "
            "avec vous.",
            1);
        say("Vous avez plusieurs paiements en attente à récupérer. Veuillez nous transmettre "
            "votre adresse ethereum de la manière prévue auparavant.\n",
            1);
        if (out_error == 0) {
            const char* why = read_reward(reward_line, sizeof reward_line);
            if (why)
                return fail("flag.txt", why);
            say(reward_line, 1);
        }
    }
    if (out_error)
        return fail("standard output", strerror(out_error));
    return 0;
}

/* One whole run on the standard streams, as the program makes it. */
static int run_session(void)
{
    setvbuf(stdout, NULL, _IONBF, 0);
    int status = dialogue();
    end_connection();
    return status;
}

/* bench/fork_server.c includes this file for its sessions. */
#ifndef BASELINE_NO_MAIN
int main(void)
{
    return run_session();
}
#endif
