// A restart in place: the daemon executes its program again, with the same
// process, the same listening sockets and the same session processes, which
// stay its children; so a new program or new settings take over without a
// connection refused or kept waiting, and the new image reaps the old
// sessions and logs each with its true outcome and duration.
//
// What goes on is handed over as a record in a memory file, whose
// descriptor the new image finds in the environment and takes out of it at
// once, so that no session inherits either. The record is a header (a
// magic and the version of its framing) and sections, each a tag, the size
// of its items and their count: a reader skips the sections it does not
// know, reads the fields it knows of each item and leaves the rest at
// zero, so that an image reads the record of an older or a newer one. A
// piece of state that is to go on is one more section (see handover.cpp).
#pragma once

#include "config_file.h"
#include "header_wait.h"
#include "listeners.h"
#include "penalty_box.h"
#include "service_manager.h"
#include "session_table.h"
#include "source_address.h"

#include <cstdint>

// A count that goes on across a restart in place, by its name in the
// record: an image that does not know a name leaves it, one that finds no
// value for a name it knows starts it at zero.
struct handed_count {
    const char* name;
    std::uint64_t* value;
};
inline constexpr int most_handed_counts = 64;

// The daemon's state that goes on, where it lives.
struct handover_state {
    // The configuration file's text that was checked: the new image
    // applies it, rather than a file that may have changed since.
    config_text& config;
    manager_channel& manager;
    listener_set& listeners;
    session_table& table;
    penalty_box& penalties;
    // Whether the kernel took the penalty box's socket filter.
    bool& filter_taken;
    // Connections from load balancers, accepted, that await their header.
    header_waits& waits;
    handed_count counts[most_handed_counts] = {};
    int count_count = 0;
};

using handover_error = char[160];

// Executes program again in place with argv, handing state over. Returns
// only when that failed, with why; the daemon is then as it was.
void restart_in_place(const char* program, char* const* argv, const handover_state& state,
                      handover_error& why);

// In a new image: the descriptor of the record that the image before it
// left, or -1 when this one was started afresh. The environment's word for
// it goes at once.
int take_handover();

// Reads the configuration file's text from the record into config; false
// when it holds none.
bool read_handed_config(int record, config_text& config);

// Reads the rest of the record into state, the sessions' keys cut with
// prefixes, and closes it. Sessions that are not this process's children,
// or whose connection is not a socket, are left out and counted in
// left_out. False, with why, when the record cannot be read.
bool take_over(int record, const handover_state& state, const level_prefixes& prefixes,
               int& left_out, handover_error& why);
