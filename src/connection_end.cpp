#include "connection_end.h"

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How long, and how many bytes, a peer may go on sending once the session
// is over: enough for what a scripted client sends after its password. A
// peer that sends more, or never closes, is cut off all the same. The time
// is counted in whole seconds of the clock, so the wait lasts between one
// and two of them.
constexpr std::time_t linger_seconds = 2;
constexpr std::size_t linger_bytes = 1U << 20U;
constexpr int poll_milliseconds = 250;

bool is_socket(int fd)
{
    struct stat fd_status {};
    return fstat(fd, &fd_status) == 0 && S_ISSOCK(fd_status.st_mode);
}

// Reads and discards what arrives on fd until the peer closes its side or
// a budget runs out.
void discard_until_closed(int fd)
{
    const std::time_t give_up = std::time(nullptr) + linger_seconds;
    char sink[4096];
    std::size_t discarded = 0;
    while (discarded < linger_bytes && std::time(nullptr) < give_up) {
        pollfd readable{fd, POLLIN, 0};
        const int ready = poll(&readable, 1, poll_milliseconds);
        if (ready <= 0) {
            if (ready < 0 && errno != EINTR) {
                return;
            }
            continue;
        }
        const ssize_t got = read(fd, sink, sizeof sink);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return;
        }
        discarded += static_cast<std::size_t>(got);
    }
}

} // namespace

void end_connection(int input_fd, int output_fd)
{
    if (!is_socket(output_fd) || shutdown(output_fd, SHUT_WR) != 0) {
        return;
    }
    if (is_socket(input_fd)) {
        discard_until_closed(input_fd);
    }
}

void end_socket_connection(int socket_fd)
{
    if (shutdown(socket_fd, SHUT_WR) == 0) {
        discard_until_closed(socket_fd);
    }
}
