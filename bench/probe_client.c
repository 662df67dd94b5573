/* The prober of bench/run probes, as a kubelet probes a pod: COUNT times,
 * every INTERVAL seconds, an HTTP GET of /ready on 127.0.0.1:PORT, given
 * TIMEOUT seconds from the connect to the end of the status line. A probe
 * that takes longer than the interval delays the next one to the next tick.
 *
 * Prints one line: probes, probes answered 200 in time, probes that timed
 * out, probes answered otherwise or closed or reset, and the median and the
 * longest time of the probes answered in time, in milliseconds.
 *
 *   probe_client PORT INTERVAL TIMEOUT COUNT
 */
#include "sources.h"

#include "clock.h"

#include <poll.h>
#include <signal.h>
#include <time.h>

enum { max_probes = 100000 };

enum outcome { answered_200, timed_out, answered_otherwise };

/* Waits for FD to be ready for EVENTS until DEADLINE; 1 when it is. */
static int wait_until(int fd, short events, double deadline)
{
    for (;;) {
        double left = deadline - now_ms();
        if (left <= 0)
            return 0;
        struct pollfd p = {.fd = fd, .events = events};
        int ready = poll(&p, 1, (int)left + 1);
        if (ready > 0)
            return 1;
        if (ready < 0 && errno != EINTR)
            return 0;
    }
}

static enum outcome probe(const struct schedule* from, int port, double timeout_ms)
{
    static const char request[] = "GET /ready HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  "User-Agent: kube-probe/1.30\r\nAccept: */*\r\n"
                                  "Connection: close\r\n\r\n";
    double deadline = now_ms() + timeout_ms;
    int fd = connect_from(from, 0, port, 1);
    if (fd < 0)
        return answered_otherwise;
    enum outcome result = timed_out;
    int error = 0;
    socklen_t length = sizeof error;
    if (!wait_until(fd, POLLOUT, deadline))
        goto end;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0 ||
        write(fd, request, sizeof request - 1) != (ssize_t)(sizeof request - 1)) {
        result = answered_otherwise;
        goto end;
    }
    char status[256];
    size_t received = 0;
    while (memchr(status, '\n', received) == NULL && received < sizeof status - 1) {
        if (!wait_until(fd, POLLIN, deadline))
            goto end;
        ssize_t got = read(fd, status + received, sizeof status - 1 - received);
        if (got <= 0) {
            result = answered_otherwise;
            goto end;
        }
        received += (size_t)got;
    }
    status[received] = '\0';
    result = strncmp(status, "HTTP/1.", 7) == 0 && strncmp(status + 8, " 200 ", 5) == 0
                 ? answered_200
                 : answered_otherwise;
end:
    close(fd);
    return result;
}

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: probe_client PORT INTERVAL TIMEOUT COUNT\n");
        return 2;
    }
    int port = atoi(argv[1]);
    double interval_ms = atof(argv[2]) * 1e3, timeout_ms = atof(argv[3]) * 1e3;
    int count = atoi(argv[4]);
    if (count < 1 || count > max_probes || interval_ms <= 0) {
        fprintf(stderr, "probe_client: 1 to %d probes, a positive interval\n", max_probes);
        return 2;
    }
    struct schedule node;
    parse_schedule("127.0.0.1", &node);
    signal(SIGPIPE, SIG_IGN);
    static double times[max_probes];
    long outcomes[3] = {0, 0, 0};
    int timed = 0;
    double tick = now_ms();
    for (int i = 0; i < count; i++) {
        double t;
        while ((t = now_ms()) < tick)
            poll(NULL, 0, (int)(tick - t) + 1);
        enum outcome result = probe(&node, port, timeout_ms);
        outcomes[result]++;
        if (result == answered_200)
            times[timed++] = now_ms() - t;
        while (tick <= now_ms())
            tick += interval_ms;
    }
    qsort(times, (size_t)timed, sizeof times[0], compare_samples);
    printf("%d %ld %ld %ld %.3f %.3f\n", count, outcomes[answered_200], outcomes[timed_out],
           outcomes[answered_otherwise], timed ? times[timed / 2] : 0.0,
           timed ? times[timed - 1] : 0.0);
    return 0;
}
