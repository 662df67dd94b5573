#include "support/loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <random>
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

// The port that a socket bound on 127.0.0.1 gets when it asks for port (0
// for any), and that is free on [::1] too, where the daemon may listen
// beside; -1 when not.
int bound_port(int port)
{
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address(port, "");
    socklen_t length = sizeof address;
    const bool bound = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    const int taken = bound ? ntohs(address.sin_port) : -1;
    bool free_on_ipv6 = true;
    if (taken > 0) {
        const int ipv6_probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(ipv6_probe, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 ipv6{};
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(static_cast<std::uint16_t>(taken));
        ipv6.sin6_addr = in6addr_loopback;
        // A machine without IPv6 has nothing there to take the port.
        free_on_ipv6 = ipv6_probe < 0 ||
                       bind(ipv6_probe, reinterpret_cast<sockaddr*>(&ipv6), sizeof ipv6) == 0 ||
                       errno != EADDRINUSE;
        if (ipv6_probe >= 0) {
            close(ipv6_probe);
        }
    }
    close(probe);
    return free_on_ipv6 ? taken : -1;
}

} // namespace

int free_loopback_port()
{
    // Below the range that the kernel takes clients' ports from: a port
    // from that range can be taken, between this check and the server's
    // bind, by any client of a test running beside this one.
    int first_client_port = 32768;
    if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        char line[64] = {};
        if (std::fgets(line, sizeof line, range) != nullptr) {
            first_client_port = static_cast<int>(std::strtol(line, nullptr, 10));
        }
        std::fclose(range);
    }
    constexpr int lowest = 10000;
    if (first_client_port - lowest < 1000) {
        return bound_port(0);
    }
    std::mt19937 draw{std::random_device{}()};
    std::uniform_int_distribution<int> ports(lowest, first_client_port - 1);
    for (int tries = 0; tries < 100; ++tries) {
        const int port = ports(draw);
        if (bound_port(port) == port) {
            return port;
        }
    }
    return -1;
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
