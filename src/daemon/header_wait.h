// Connections from trusted load balancers that have not yet sent their
// whole PROXY header: a fixed table, read by the daemon's loop without ever
// waiting, each entry with its deadline.
//
// The header is read in the daemon, not in the session: admission needs the
// client's address before it forks anything, and a session forked for a
// header that never comes, or that names a client over its limits, would
// cost a process for what a close costs. Each read takes the bytes that
// belong to the header and not one more (a look at what the kernel holds,
// then exactly those), so that what follows in the same packet is left to
// the dialogue; and what was taken is kept here, so the kernel's queue
// never holds a part of a header that would wake the loop again and again.
#pragma once

#include "monotonic_clock.h"
#include "proxy_header.h"
#include "source_address.h"

#include <cstdint>

// Entries at once. A load balancer sends its header with its first bytes,
// so an entry lasts about one trip between the two; when the table is full,
// the connection that has waited longest gives way.
inline constexpr int header_wait_size = 256;
// How long a header may take: the protocol's senders send it at once, and
// three seconds cover one lost packet sent again.
inline constexpr milliseconds header_deadline = 3000;

struct header_wait {
    // Set when the entry is taken: a table of them starts as zeros, which
    // the daemon's binary does not have to carry.
    int connection;
    // The load balancer, as the connection's own peer.
    peer_address proxy;
    milliseconds deadline = 0;
    // What has been taken of the header so far.
    std::uint16_t taken = 0;
    std::uint8_t bytes[proxy_header_longest] = {};
};

struct header_waits {
    header_wait entries[header_wait_size];
    int used = 0;
};

// Takes an entry for a connection just accepted; there must be room.
header_wait& add_wait(header_waits& waits, int connection, const peer_address& proxy,
                      milliseconds now);
// Frees the entry at index: the last takes its place.
void remove_wait(header_waits& waits, int index);
// The entry that has waited longest, or -1 when there is none.
int oldest_wait(const header_waits& waits);
// The soonest deadline, or 0 when nothing waits.
milliseconds next_header_deadline(const header_waits& waits);

// What came of reading an entry's connection.
struct header_reading {
    // need_more: the entry waits on; invalid: drop it, for why; done: its
    // session's source is source, the header's own or the load balancer's.
    header_progress progress = header_progress::need_more;
    char why[96] = {};
    // Why, in a fixed word for filters: "bad-header", "header-closed".
    const char* reason = "";
    peer_address source;
};

// Reads what the connection holds of its header, without waiting, and
// never a byte past the header's end.
header_reading read_header_of(header_wait& entry);
