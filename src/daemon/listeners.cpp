/*
 * Gathers the daemon's listening sockets into a listener_set. It first takes those the service
 * manager passes and sorts them by name into the players' listeners and the single probe socket
 * named "health". It then binds one socket for each --listen address and one for --health. Every
 * failure along the way prints one line naming what failed and exits with status 1, so
 * open_listeners either returns a complete set or does not return. close_player_listeners later
 * closes only the players' sockets and leaves the probe socket open.
 */
#include "listeners.h"

#include "service_manager.h"
#include "source_address.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace {

// Ends the process with status 1 after one line on standard error, so no caller below needs an
// error path.
[[noreturn]] void fail(const char* what, const char* why)
{
    std::fprintf(stderr, "guichetd: %s: %s\n", what, why);
    std::exit(1);
}

// The name of the probe socket that systemd passes (FileDescriptorName=).
constexpr const char* health_socket_name = "health";

void make_non_blocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        fail("listening socket", std::strerror(errno));
    }
}

// Passed and bound sockets share the same max_listeners slots; one too many makes the daemon exit
// rather than ignore it.
void add_listener(listener_set& listeners, int fd)
{
    if (listeners.count == max_listeners) {
        fail("listening sockets", "too many");
    }
    make_non_blocking(fd);
    listeners.fds[listeners.count++] = fd;
}

// A socket bound to the address of an option ("--listen", "--health") and
// listening; a failure names the option and the address.
int bound_listener(const char* option, const sockaddr_storage& address, socklen_t length)
{
    peer_text where;
    format_peer(peer_of(address), where);
    char what[96];
    std::snprintf(what, sizeof what, "%s %s", option, where);
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fail(what, std::strerror(errno));
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Prompts are small writes that must leave at once; accepted
    // connections inherit this.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // [::]:PORT is IPv6 alone, whatever the system's default, so that
    // 0.0.0.0:PORT can be bound beside it for IPv4.
    if (address.ss_family == AF_INET6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        fail(what, std::strerror(errno));
    }
    return fd;
}

} // namespace

listener_set open_listeners(const daemon_settings& settings)
{
    listener_set listeners;
    manager_error error = {};
    socket_name names[max_listeners];
    const int passed = take_passed_sockets(max_listeners, names, error);
    if (passed < 0) {
        fail("sockets from systemd", error);
    }
    // Passed descriptors are numbered in order from first_passed_descriptor, and names[index] is
    // the name of the index-th one.
    for (int index = 0; index < passed; ++index) {
        const int fd = first_passed_descriptor + index;
        // Any name other than "health", an empty one included, makes a players' listener.
        if (std::strcmp(names[index], health_socket_name) != 0) {
            add_listener(listeners, fd);
        } else if (listeners.health >= 0) {
            fail("sockets from systemd", "more than one is named \"health\"");
        } else {
            // The probe socket is kept out of fds, so it is neither counted below nor closed by
            // close_player_listeners.
            make_non_blocking(fd);
            listeners.health = fd;
        }
    }
    for (int index = 0; index < settings.listen_count; ++index) {
        add_listener(listeners, bound_listener("--listen", settings.listen_addresses[index],
                                               settings.listen_lengths[index]));
    }
    // A zero length means --health was not given.
    if (settings.health_length != 0) {
        if (listeners.health >= 0) {
            fail("--health", "systemd passes a probe socket already");
        }
        listeners.health =
            bound_listener("--health", settings.health_address, settings.health_length);
    }
    // Counts the players' sockets only: a probe socket alone still ends the start.
    if (listeners.count == 0) {
        fail("nothing to listen on", "start it from its socket unit, or give --listen");
    }
    return listeners;
}

void close_player_listeners(listener_set& listeners)
{
    for (int index = 0; index < listeners.count; ++index) {
        close(listeners.fds[index]);
    }
    listeners.count = 0;
}
