// How a session process tells the daemon how its dialogue ended: by its
// exit status alone, which carries the outcome and, for a reward that
// could not be handed over or an output that was lost, the reason. So each
// connection has its one line in the daemon's log, and a session never
// writes a log line of its own.
#pragma once

#include "login_dialogue.h"

#include <cstdint>

int session_exit_status(const dialogue_result& result);

// The status of a session that had a call refused by its confinement,
// whatever its dialogue came to: a session that tries what its dialogue
// never does has no verdict to be believed.
int refused_call_exit_status();

// The status of a session that could not be confined, and so served nothing.
int unconfined_exit_status();

// How a session ended, as the daemon counts it.
enum class session_outcome : std::uint8_t {
    granted,
    refused,
    reward_unreadable,
    output_lost,
    timed_out,
    ended_by_signal,
    unknown_status,
    ran_into_confinement,
    unconfined,
};
inline constexpr int session_outcome_count = 9;

// What the daemon logs about a session that ended with a wait status. A
// session ended by the signal of one of its limits ran into its
// confinement, as one that had a call refused.
struct session_report {
    session_outcome kind = session_outcome::unknown_status;
    // In words, for the line's message: "output lost", "timed out".
    const char* outcome = "";
    // A fixed word, for filters: "output-lost", "timed-out".
    const char* token = "";
    // Why, or empty when the outcome says it all.
    char reason[96] = {};
};
session_report report_of(int wait_status);
