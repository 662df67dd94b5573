// Sources refused before the handshake, for a while. A source that goes on
// connecting once its rate has run dry costs the daemon an accept and a
// close for each connection, and its loop runs on at full speed: once it
// has been turned away so many times in a row, the kernel drops its
// connection requests on the listening sockets instead, by a socket filter
// that the daemon writes, and its loop stalls in connect. The box is a
// fixed table; when it is full, the penalty that ends soonest gives way.
#pragma once

#include "monotonic_clock.h"
#include "session_table.h"

#include <linux/filter.h>

inline constexpr int penalty_box_size = 64;

struct penalty {
    source_key source;
    milliseconds until = 0; // 0: the entry is free
};

struct penalty_box {
    penalty entries[penalty_box_size];
};

// Puts source in the box until then; false when it was in it already.
bool penalise(penalty_box& box, const source_key& source, milliseconds until);

// Whether source is in the box.
bool is_penalised(const penalty_box& box, const source_key& source);

// Frees the penalties that are over; true when one was.
bool release_served(penalty_box& box, milliseconds now);

// When the next penalty ends, or 0 when the box is empty.
milliseconds next_release(const penalty_box& box);

// A socket filter that drops the packets of every source in the box and
// keeps all others: sources are compared on the prefix of their family.
inline constexpr int penalty_filter_capacity = 16 + penalty_box_size * 13;
struct penalty_filter {
    sock_filter code[penalty_filter_capacity] = {};
    unsigned short length = 0;
};
void build_penalty_filter(const penalty_box& box, int ipv4_prefix, int ipv6_prefix,
                          penalty_filter& filter);

// Puts the filter on a listening socket; false when the system refuses.
bool attach_penalty_filter(int listener, const penalty_filter& filter);
// Takes any filter off it.
void detach_penalty_filter(int listener);
