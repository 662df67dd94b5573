// What the line of a connection says came of it: in words for the message
// ("dropped over the cap of its address 192.0.2.9/32"), and in the fixed
// words that filters take, an outcome and a reason ("dropped",
// "address-cap").
#pragma once

#include "admission_policy.h"
#include "session_status.h"
#include "session_table.h"

struct connection_words {
    // "granted", "refused", "dropped", "gave-way", ...
    const char* outcome = "";
    // Why, or empty when the outcome says it all.
    char reason[96] = "";
    char told[160] = "";
};

// A connection refused without a session, by the admission's verdict.
connection_words words_of_refusal(const admission_verdict& verdict);

// A connection dropped because no process could be started for it.
connection_words words_of_fork_failure();

// A connection from a load balancer dropped before its PROXY header was
// whole: told says it in words, reason in a word.
connection_words words_of_header_drop(const char* told, const char* reason);

// A session that has ended: as its exit status says, or as the newcomer
// it gave way to says.
connection_words words_of_session_end(const live_session& ended, const session_report& report);
