// Networks refused for a while. A key that goes on connecting once its
// budget has run dry costs the daemon an accept and a close for each
// connection, and its loop runs on at full speed: once it has been turned
// away so many times in a row, its whole prefix is put in the box. Where the
// kernel lets the daemon put a socket filter on its listening sockets, the
// kernel drops the box's connection requests and their loops stall in
// connect; where it does not, the daemon closes their connections right
// after the accept, before anything else. The box is a fixed table; when it
// is full, the penalty that ends soonest gives way.
#pragma once

#include "monotonic_clock.h"
#include "source_address.h"

#include <linux/filter.h>

inline constexpr int penalty_box_size = 64;

struct penalty {
    network_key network;
    milliseconds until = 0; // 0: the entry is free
    // Connections of it closed right after the accept while it was in.
    unsigned long refused = 0;
};

struct penalty_box {
    penalty entries[penalty_box_size];
    // Entries in use: none is the common case, and costs no look.
    int used = 0;
};

// Puts a network in the box until then; false when it was in it already.
bool penalise(penalty_box& box, const network_key& network, milliseconds until);

// The penalty whose network holds the peer, or nullptr.
penalty* penalty_of(penalty_box& box, const peer_address& peer);
bool is_penalised(const penalty_box& box, const peer_address& peer);

// Takes the penalties that are over out of the box, into released; says
// how many.
int release_served(penalty_box& box, milliseconds now, penalty (&released)[penalty_box_size]);

// When the next penalty ends, or 0 when the box is empty.
milliseconds next_release(const penalty_box& box);

// A socket filter that drops the packets of every network in the box and
// keeps all others: each compared on its own prefix.
inline constexpr int penalty_filter_capacity = 16 + penalty_box_size * 13;
struct penalty_filter {
    sock_filter code[penalty_filter_capacity] = {};
    unsigned short length = 0;
};
void build_penalty_filter(const penalty_box& box, penalty_filter& filter);

// Puts the filter on a listening socket; false when the system refuses.
bool attach_penalty_filter(int listener, const penalty_filter& filter);
// Takes any filter off it.
void detach_penalty_filter(int listener);
