#include "support/loopback.h"

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

namespace {

sockaddr_in loopback_address(int port, const std::string& address)
{
    sockaddr_in socket_address{};
    socket_address.sin_family = AF_INET;
    socket_address.sin_port = htons(static_cast<std::uint16_t>(port));
    socket_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!address.empty()) {
        inet_pton(AF_INET, address.c_str(), &socket_address.sin_addr);
    }
    return socket_address;
}

} // namespace

int free_loopback_port()
{
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address(0, "");
    socklen_t length = sizeof address;
    const bool bound = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    close(probe);
    return bound ? ntohs(address.sin_port) : -1;
}

int connect_loopback(int port, const std::string& source)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (!source.empty()) {
        // The port is chosen at connect time, where ports in TIME_WAIT can
        // be used again: a client that connects thousands of times would
        // run out of them otherwise.
        const int on = 1;
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        const sockaddr_in from = loopback_address(0, source);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            close(fd);
            return -1;
        }
    }
    const sockaddr_in to = loopback_address(port, "");
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace test_support
