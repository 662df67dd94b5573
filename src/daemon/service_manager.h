// The two protocols by which systemd's service manager and the daemon talk,
// as systemd documents them: socket activation, by which the manager hands
// over the listening sockets, and notification, by which the daemon says
// it is ready, what it is doing and that it is stopping. Both are plain
// environment variables, descriptors and datagrams; no library is needed.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

// The first descriptor that the manager passes.
inline constexpr int first_passed_descriptor = 3;

using manager_error = char[128];

// The name that the manager gave a passed socket (FileDescriptorName=),
// cut to fit; empty when it gave none.
using socket_name = char[64];

// Reads LISTEN_FDNAMES (names separated by colons, in the order of the
// descriptors; null when unset) into count names.
void read_socket_names(const char* listen_fdnames, int count, socket_name* names);

// Takes the listening sockets that the manager passed to this process:
// LISTEN_PID must be this process's, and then LISTEN_FDS descriptors from
// 3 on are checked to be listening stream sockets and made close-on-exec;
// names (room for most) gets their names. LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES leave the environment in every case, so that no session
// inherits them. Returns how many there are (0 when none were passed to
// this process), or -1 with why in error.
int take_passed_sockets(int most, socket_name* names, manager_error& error);

// Where notifications go: NOTIFY_SOCKET, a path or an abstract name
// ("@name"), read once. The variable leaves the environment, so that no
// session can speak as the service. Empty when it is unset or unusable.
struct manager_channel {
    sockaddr_un address{};
    socklen_t length = 0;
};
manager_channel take_manager_channel();

// Sends one notification ("READY=1", "STATUS=...", "STOPPING=1") as one
// datagram, without ever waiting. True when it was sent; a channel that is
// empty or a manager that does not take it is no reason to stop serving.
bool notify_manager(const manager_channel& channel, const char* message);

// "RELOADING=1", with the monotonic time in microseconds that newer
// managers take to match it with the reload they asked for; READY=1 says
// that the reload is over.
bool notify_reloading(const manager_channel& channel);
