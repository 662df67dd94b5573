/*
 * Makes one TCP connection to a loopback port from a chosen source address and sorts how it ended,
 * and repeats such connections until the server stops completing handshakes. try_contact binds the
 * source, connects without blocking, waits up to within for the handshake, sends any preface, then
 * waits up to read_within for one byte.
 */
#include "support/contact.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

contact try_contact(int port, const std::string& source, std::chrono::milliseconds within,
                    std::chrono::milliseconds read_within, const std::string& preface)
{
    const bool ipv6 = source.find(':') != std::string::npos;
    sockaddr_storage from{};
    sockaddr_storage to{};
    socklen_t length = 0;
    if (ipv6) {
        auto& from6 = reinterpret_cast<sockaddr_in6&>(from);
        auto& to6 = reinterpret_cast<sockaddr_in6&>(to);
        from6.sin6_family = to6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, source.c_str(), &from6.sin6_addr);
        to6.sin6_addr = in6addr_loopback;
        to6.sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof(sockaddr_in6);
    } else {
        auto& from4 = reinterpret_cast<sockaddr_in&>(from);
        auto& to4 = reinterpret_cast<sockaddr_in&>(to);
        from4.sin_family = to4.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from4.sin_addr);
        to4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to4.sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof(sockaddr_in);
    }
    const int fd = socket(from.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Any address of a network that a route makes local, as the rows of a
    // namespace of their own give.
    const int on = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
    // A failed bind leaves other; once the bind succeeds, the result is no_handshake until the
    // handshake is seen to complete.
    contact result = contact::other;
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), length) == 0) {
        const int started = connect(fd, reinterpret_cast<sockaddr*>(&to), length);
        pollfd writable{fd, POLLOUT, 0};
        int error = -1;
        socklen_t error_length = sizeof error;
        // Complete when connect succeeded at once, or reported EINPROGRESS and the socket turned
        // writable in time, and SO_ERROR then reads zero; errno is looked at only when started is
        // nonzero.
        const bool completed =
            (started == 0 ||
             (errno == EINPROGRESS && poll(&writable, 1, static_cast<int>(within.count())) == 1)) &&
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) == 0 && error == 0;
        result = contact::no_handshake;
        if (completed && !preface.empty()) {
            send(fd, preface.data(), preface.size(), MSG_NOSIGNAL);
        }
        pollfd readable{fd, POLLIN, 0};
        // A byte means prompted, while end of file or a recv error means closed without a byte; no
        // byte in time after a completed handshake gives other.
        if (completed && poll(&readable, 1, static_cast<int>(read_within.count())) == 1) {
            char byte = 0;
            const ssize_t got = recv(fd, &byte, 1, 0);
            result = got > 0 ? contact::prompted : contact::closed_without_a_byte;
        } else if (completed) {
            result = contact::other;
        }
    }
    close(fd);
    return result;
}

loop_outcome connect_until_held_back(int port, const std::string& source, int limit)
{
    loop_outcome outcome;
    // Only connections closed without a byte count toward limit; prompted and other outcomes go
    // round again.
    while (outcome.closed < limit) {
        const contact result = try_contact(port, source, std::chrono::seconds(1));
        if (result == contact::no_handshake) {
            outcome.held_back = true;
            break;
        }
        outcome.closed += result == contact::closed_without_a_byte ? 1 : 0;
        outcome.prompted += result == contact::prompted ? 1 : 0;
    }
    return outcome;
}

} // namespace test_support
