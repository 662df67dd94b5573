/* The people of bench/run: PEOPLE players at a keyboard against a server of
 * the dialogue on PORT of the loopback address, each running SESSIONS
 * sessions one after the other from an address of its own (person I takes
 * address I / S of schedule I % S, of the S SCHEDULEs, bench/sources.h).
 * Person I starts SPREAD * I / PEOPLE seconds in. In each session the
 * person reads the name prompt, thinks PACE seconds, answers, reads the
 * password prompt, thinks PACE seconds again, answers, and reads until the
 * server ends the connection.
 *
 * One thread and poll, with a timer per person. Prints one line: sessions
 * that reached the verdict, sessions ended before the first prompt (turned
 * away), sessions ended after it but before the verdict (cut off), and
 * sessions that timed out.
 *
 *   paced_client PORT PEOPLE SESSIONS PACE SPREAD SCHEDULE...
 */
#include "sources.h"

#include "clock.h"

#include <poll.h>
#include <signal.h>
#include <time.h>

enum { max_people = 1024, max_schedules = 8 };

static const char name_prompt[] = "Veuillez d\xc3\xa9"
                                  "cliner votre identit\xc3\xa9:\n";
static const char password_prompt[] = "Quel est votre mot de passe?\n";
static const char verdict[] = "Changement de l'endpoint en cours...\n";

enum stage {
    waiting,           /* until the next session's start */
    reading_name,      /* for the name prompt */
    thinking_name,     /* before the name */
    reading_password,  /* for the password prompt */
    thinking_password, /* before the password */
    reading_verdict,   /* until the end of the connection */
    done,
};

struct person {
    int fd;
    enum stage stage;
    int sessions_left;
    double wake;    /* when the thinking or the waiting ends */
    double started; /* when the session connected */
    size_t received;
    char buffer[1024];
};

static struct person people[max_people];
static struct pollfd polled[max_people];
static struct schedule schedules[max_schedules];
static int schedule_count, port, count;
static double pace_ms, timeout_ms;
static long completed, turned_away, cut_off, timed_out;

/* Ends the session; the next one starts at once. */
static void end_session(int index, long* outcome, double t)
{
    struct person* p = &people[index];
    if (p->fd >= 0)
        close(p->fd);
    p->fd = -1;
    ++*outcome;
    p->stage = --p->sessions_left > 0 ? waiting : done;
    p->wake = t;
}

static void connect_person(int index, double t)
{
    struct person* p = &people[index];
    const struct schedule* s = &schedules[index % schedule_count];
    p->fd = connect_from(s, (unsigned long)(index / schedule_count), port, 1);
    p->received = 0;
    p->started = t;
    p->stage = reading_name;
    if (p->fd < 0)
        end_session(index, &turned_away, t);
}

static void answer(int index, const char* line, enum stage next, double t)
{
    struct person* p = &people[index];
    size_t length = strlen(line);
    if (write(p->fd, line, length) != (ssize_t)length) {
        end_session(index, &cut_off, t);
        return;
    }
    p->received = 0;
    p->stage = next;
}

static void read_some(int index, double t)
{
    struct person* p = &people[index];
    ssize_t got = read(p->fd, p->buffer + p->received, sizeof p->buffer - 1 - p->received);
    if (got < 0 && errno == EAGAIN)
        return;
    if (got <= 0) {
        p->buffer[p->received] = '\0';
        if (p->stage == reading_verdict && strstr(p->buffer, verdict) != NULL && got == 0)
            end_session(index, &completed, t);
        else
            end_session(index, p->stage == reading_name ? &turned_away : &cut_off, t);
        return;
    }
    p->received += (size_t)got;
    p->buffer[p->received] = '\0';
    const char* awaited = p->stage == reading_name       ? name_prompt
                          : p->stage == reading_password ? password_prompt
                                                         : NULL;
    if (awaited != NULL && strstr(p->buffer, awaited) != NULL) {
        p->stage = p->stage == reading_name ? thinking_name : thinking_password;
        p->wake = t + pace_ms;
    }
    if (p->received == sizeof p->buffer - 1)
        p->received = 0;
}

/* Starts sessions and sends answers whose time has come; returns the
 * milliseconds until the next timer, or -1 when everybody is done. */
static int run_timers(double t)
{
    double next = -1;
    for (int i = 0; i < count; i++) {
        struct person* p = &people[i];
        if (p->stage == done)
            continue;
        if (p->fd >= 0 && t - p->started > timeout_ms) {
            end_session(i, &timed_out, t);
        }
        if (p->stage == waiting && t >= p->wake)
            connect_person(i, t);
        else if (p->stage == thinking_name && t >= p->wake)
            answer(i, "Ana\n", reading_password, t);
        else if (p->stage == thinking_password && t >= p->wake)
            answer(i, "not-the-password\n", reading_verdict, t);
        if (p->stage == done)
            continue;
        double due =
            p->stage == waiting || p->stage == thinking_name || p->stage == thinking_password
                ? p->wake
                : p->started + timeout_ms;
        if (next < 0 || due < next)
            next = due;
    }
    if (next < 0)
        return -1;
    return next <= t ? 0 : (int)(next - t) + 1;
}

int main(int argc, char** argv)
{
    if (argc < 7) {
        fprintf(stderr, "usage: paced_client PORT PEOPLE SESSIONS PACE SPREAD SCHEDULE...\n");
        return 2;
    }
    port = atoi(argv[1]);
    count = atoi(argv[2]);
    int sessions = atoi(argv[3]);
    pace_ms = atof(argv[4]) * 1e3;
    double spread_ms = atof(argv[5]) * 1e3;
    schedule_count = parse_schedules(argc, argv, 6, schedules, max_schedules);
    if (count < 1 || count > max_people || sessions < 1) {
        fprintf(stderr, "paced_client: 1 to %d people, 1 session or more\n", max_people);
        return 2;
    }
    /* Far past the two thoughts: a session that long is stuck. */
    timeout_ms = 4 * pace_ms + 20e3;
    signal(SIGPIPE, SIG_IGN);
    double begin = now_ms();
    for (int i = 0; i < count; i++)
        people[i] = (struct person){.fd = -1,
                                    .stage = waiting,
                                    .sessions_left = sessions,
                                    .wake = begin + spread_ms * i / count};
    for (;;) {
        int wait = run_timers(now_ms());
        if (wait < 0)
            break;
        int polled_count = 0;
        int owner[max_people];
        for (int i = 0; i < count; i++) {
            if (people[i].fd < 0)
                continue;
            owner[polled_count] = i;
            polled[polled_count++] = (struct pollfd){.fd = people[i].fd, .events = POLLIN};
        }
        int ready = poll(polled, (nfds_t)polled_count, wait);
        double t = now_ms();
        for (int k = 0; k < polled_count && ready > 0; k++) {
            if (polled[k].revents != 0)
                read_some(owner[k], t);
        }
    }
    printf("%ld %ld %ld %ld\n", completed, turned_away, cut_off, timed_out);
    return 0;
}
