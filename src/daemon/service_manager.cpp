/*
 * Takes what the service manager passes through the environment and removes those variables.
 * take_passed_sockets validates LISTEN_PID and LISTEN_FDS before read_socket_names fills exactly
 * the resulting count of names; take_manager_channel turns NOTIFY_SOCKET into a sockaddr_un once,
 * which each notify_manager datagram reuses.
 */
#include "service_manager.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A whole number in decimal and nothing else, from 0 to INT_MAX.
bool parse_whole_number(const char* text, long& value)
{
    // strtol would skip spaces and take a sign; requiring a leading digit refuses " 5" and "+5".
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    // Trailing text, overflow or anything above INT_MAX fails: "12x" stops at x and is refused.
    return errno == 0 && *end == '\0' && value <= INT_MAX;
}

bool is_listening_stream_socket(int fd)
{
    int type = 0;
    int listening = 0;
    socklen_t length = sizeof type;
    // Both the type and the listening state are asked of the kernel; a failing call counts as not
    // listening.
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
        return false;
    }
    length = sizeof listening;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

int check_passed_sockets(const char* pid_text, const char* count_text, int most,
                         manager_error& error)
{
    long pid = 0;
    if (pid_text == nullptr || count_text == nullptr) {
        // Both variables unset means nothing was passed: 0, not an error.
        return 0;
    }
    if (!parse_whole_number(pid_text, pid)) {
        std::snprintf(error, sizeof error, "LISTEN_PID is not a process: '%s'", pid_text);
        return -1;
    }
    // Sockets meant for another process: a parent that did not clean up.
    if (pid != getpid()) {
        return 0;
    }
    long count = 0;
    if (!parse_whole_number(count_text, count)) {
        std::snprintf(error, sizeof error, "LISTEN_FDS is not a number: '%s'", count_text);
        return -1;
    }
    if (count > most) {
        std::snprintf(error, sizeof error, "%ld sockets passed, at most %d are taken", count, most);
        return -1;
    }
    // With count 2 the descriptors checked are 3 and 4; the first bad one stops the scan with its
    // number in error.
    for (int fd = first_passed_descriptor; fd < first_passed_descriptor + count; ++fd) {
        if (!is_listening_stream_socket(fd)) {
            std::snprintf(error, sizeof error, "descriptor %d is not a listening stream socket",
                          fd);
            return -1;
        }
        const int flags = fcntl(fd, F_GETFD);
        if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
            std::snprintf(error, sizeof error, "descriptor %d: %s", fd, std::strerror(errno));
            return -1;
        }
    }
    return static_cast<int>(count);
}

} // namespace

void read_socket_names(const char* listen_fdnames, int count, socket_name* names)
{
    const char* next = listen_fdnames;
    for (int index = 0; index < count; ++index) {
        // Each name is emptied first, so "web:admin" with count 3 gives "web", "admin", ""; longer
        // names are cut to 63 characters.
        names[index][0] = '\0';
        if (next == nullptr) {
            continue;
        }
        const std::size_t length = std::strcspn(next, ":");
        std::snprintf(names[index], sizeof names[index], "%.*s", static_cast<int>(length), next);
        next = next[length] == ':' ? next + length + 1 : nullptr;
    }
}

int take_passed_sockets(int most, socket_name* names, manager_error& error)
{
    const int count =
        check_passed_sockets(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), most, error);
    // On -1 the loop inside runs zero times, yet the variables are still removed.
    read_socket_names(std::getenv("LISTEN_FDNAMES"), count, names);
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    return count;
}

manager_channel take_manager_channel()
{
    manager_channel channel;
    const char* name = std::getenv("NOTIFY_SOCKET");
    const std::size_t length = name == nullptr ? 0 : std::strlen(name);
    // A path, or an abstract name whose "@" stands for the leading zero
    // byte; anything else (a VSOCK address, say) is not for this daemon.
    if (length > 1 && length < sizeof channel.address.sun_path && (*name == '/' || *name == '@')) {
        channel.address.sun_family = AF_UNIX;
        std::memcpy(channel.address.sun_path, name, length);
        if (*name == '@') {
            channel.address.sun_path[0] = '\0';
        }
        // A path's length counts its terminating zero, already there from the zeroed address; an
        // abstract name counts only its bytes, so "@ab" gives offsetof plus 3.
        channel.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length +
                                                (*name == '/' ? 1 : 0));
    }
    unsetenv("NOTIFY_SOCKET");
    return channel;
}

bool notify_manager(const manager_channel& channel, const char* message)
{
    if (channel.length == 0) {
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const std::size_t size = std::strlen(message);
    // MSG_DONTWAIT keeps a full manager queue from blocking, and MSG_NOSIGNAL keeps a gone peer
    // from raising SIGPIPE.
    const ssize_t sent =
        sendto(fd, message, size, MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&channel.address), channel.length);
    close(fd);
    return sent == static_cast<ssize_t>(size);
}

bool notify_reloading(const manager_channel& channel)
{
    std::timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char message[64];
    // 5 s and 2,500,000 ns give 5002500 microseconds.
    std::snprintf(message, sizeof message, "RELOADING=1\nMONOTONIC_USEC=%lld",
                  static_cast<long long>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000);
    return notify_manager(channel, message);
}
