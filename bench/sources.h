/* Source addresses of the bench's clients, as schedules: a first address and
 * counters that step it by whole networks, so that a client comes from one
 * address, from a new address of one /24 at each connect, or from a new /64
 * of one /48, in IPv4 or IPv6. A connection goes to the loopback address of
 * its source's family, 127.0.0.1 or ::1.
 *
 * A schedule is written ADDRESS[/BITS*COUNT]...: each /BITS*COUNT is a
 * counter of COUNT steps, one step being one network of BITS leading bits;
 * the first counter turns fastest, and the schedule repeats after the
 * product of the counts. So 10.0.0.1/16*128/24*64 is 8192 addresses, each in
 * a /24 of its own, one after the other in 128 different /16s, and
 * 2001:db8:48::1/64*65536 is a new /64 of 2001:db8:48::/48 each time.
 *
 * Addresses outside 127/8 and ::1 must be local (a `local` route on lo, in a
 * network namespace of the bench's own); sockets bind with IP_FREEBIND and
 * IPV6_FREEBIND, since an IPv6 address under a local route is not one of an
 * interface. */
#ifndef BENCH_SOURCES_H
#define BENCH_SOURCES_H

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef IPV6_FREEBIND
#define IPV6_FREEBIND 78
#endif

enum { max_steps = 4 };

struct schedule {
    int family;
    int width; /* 32 or 128 bits */
    unsigned char first[16];
    int steps;
    int bits[max_steps];
    unsigned long count[max_steps];
};

/* Addresses in the schedule before it repeats. */
static inline unsigned long schedule_period(const struct schedule* s)
{
    unsigned long period = 1;
    for (int k = 0; k < s->steps; k++)
        period *= s->count[k];
    return period;
}

/* Reads ADDRESS[/BITS*COUNT]...; 0 on success, -1 with a message. */
static inline int parse_schedule(const char* text, struct schedule* s)
{
    char address[INET6_ADDRSTRLEN];
    size_t length = strcspn(text, "/");
    memset(s, 0, sizeof *s);
    if (length >= sizeof address)
        goto bad;
    memcpy(address, text, length);
    address[length] = '\0';
    if (inet_pton(AF_INET, address, s->first) == 1) {
        s->family = AF_INET;
        s->width = 32;
    } else if (inet_pton(AF_INET6, address, s->first) == 1) {
        s->family = AF_INET6;
        s->width = 128;
    } else {
        goto bad;
    }
    const char* rest = text + length;
    while (*rest == '/') {
        char* end;
        long bits = strtol(rest + 1, &end, 10);
        if (*end != '*' || bits < 1 || bits > s->width || s->steps == max_steps)
            goto bad;
        unsigned long count = strtoul(end + 1, &end, 10);
        if (count < 1)
            goto bad;
        s->bits[s->steps] = (int)bits;
        s->count[s->steps] = count;
        s->steps++;
        rest = end;
    }
    if (*rest == '\0' && schedule_period(s) > 0)
        return 0;
bad:
    fprintf(stderr, "bench: %s: not a schedule ADDRESS[/BITS*COUNT]...\n", text);
    return -1;
}

/* The address N of the schedule, in network order, into out (16 bytes). */
static inline void schedule_address(const struct schedule* s, unsigned long n, unsigned char* out)
{
    int bytes = s->width / 8;
    unsigned __int128 value = 0;
    for (int i = 0; i < bytes; i++)
        value = value << 8 | s->first[i];
    for (int k = 0; k < s->steps; k++) {
        unsigned __int128 digit = n % s->count[k];
        n /= s->count[k];
        value += digit << (s->width - s->bits[k]);
    }
    for (int i = bytes - 1; i >= 0; i--, value >>= 8)
        out[i] = (unsigned char)value;
}

/* A TCP socket bound to address N of the schedule, connecting to the
 * loopback address of its family on PORT; nonblocking when asked, and then
 * possibly still connecting. -1 with errno when the connect failed. */
static inline int connect_from(const struct schedule* s, unsigned long n, int port, int nonblocking)
{
    struct sockaddr_storage from = {0}, to = {0};
    socklen_t length;
    int on = 1;
    if (s->family == AF_INET) {
        struct sockaddr_in* f = (struct sockaddr_in*)&from;
        struct sockaddr_in* t = (struct sockaddr_in*)&to;
        f->sin_family = t->sin_family = AF_INET;
        schedule_address(s, n, (unsigned char*)&f->sin_addr);
        t->sin_port = htons((unsigned short)port);
        t->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *f;
    } else {
        struct sockaddr_in6* f = (struct sockaddr_in6*)&from;
        struct sockaddr_in6* t = (struct sockaddr_in6*)&to;
        f->sin6_family = t->sin6_family = AF_INET6;
        schedule_address(s, n, f->sin6_addr.s6_addr);
        t->sin6_port = htons((unsigned short)port);
        t->sin6_addr = in6addr_loopback;
        length = sizeof *f;
    }
    int fd = socket(s->family, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return -1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    if (s->family == AF_INET)
        setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
    else
        setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
    if (bind(fd, (struct sockaddr*)&from, length) != 0 ||
        (connect(fd, (struct sockaddr*)&to, length) != 0 &&
         !(nonblocking && errno == EINPROGRESS))) {
        int why = errno;
        close(fd);
        errno = why;
        return -1;
    }
    return fd;
}

/* Reads the schedules in argv[first..argc); exits on a bad one. */
static inline int parse_schedules(int argc, char** argv, int first, struct schedule* out, int room)
{
    int count = 0;
    for (int i = first; i < argc; i++) {
        if (count == room || parse_schedule(argv[i], &out[count]) != 0)
            exit(2);
        count++;
    }
    return count;
}

#endif
