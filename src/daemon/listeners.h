// The daemon's listening sockets: those that the service manager passes,
// and those of --listen, which the daemon binds itself.
#pragma once

#include "daemon_settings.h"

inline constexpr int max_listeners = 16;

struct listener_set {
    int fds[max_listeners] = {};
    int count = 0;
    // Where probes and scrapes come: the passed socket named "health", or
    // --health; -1 without either.
    int health = -1;
};

// Opens every listening socket, non-blocking; exits with a clear line when
// one cannot be had ("--listen 192.0.2.1:4141: Cannot assign requested
// address"), or when there is none at all.
listener_set open_listeners(const daemon_settings& settings);

// Closes the players' listeners: connections that arrive later are
// refused, or wait in the socket unit's queue for the next daemon. The
// probe port stays open until the daemon exits, so that liveness holds
// while the live sessions finish.
void close_player_listeners(listener_set& listeners);
