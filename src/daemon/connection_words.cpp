/*
 * Turns what came of a connection into connection_words: an outcome word, a reason word for
 * filters and a sentence for the message. Refusals, a failed fork and a dropped PROXY header all
 * start from dropped(), so their outcome is "dropped". A session's end takes its words from the
 * daemon's own mark when the daemon killed it, and from its report otherwise. Each text goes
 * through snprintf into the struct's fixed arrays, so a longer one is cut at 96 or 160 bytes.
 */
#include "connection_words.h"

#include <cstdio>

namespace {

connection_words dropped(const char* reason)
{
    connection_words words;
    words.outcome = "dropped";
    std::snprintf(words.reason, sizeof words.reason, "%s", reason);
    return words;
}

} // namespace

connection_words words_of_refusal(const admission_verdict& verdict)
{
    // The key is formatted only when the verdict gives a level; otherwise network stays empty, and
    // only the rate and cap sentences print it.
    network_text network = "";
    if (verdict.level >= 0) {
        format_network(verdict.key, network);
    }
    const char* level = level_name(verdict.level);
    // Starts as a drop with an empty reason, which the rate and cap cases fill in; the other cases
    // replace it whole with a reason of their own.
    connection_words words = dropped("");
    switch (verdict.reason) {
    case refusal::over_rate:
        std::snprintf(words.told, sizeof words.told, "dropped over the rate of its %s %s", level,
                      network);
        // One word for filters: the level's name joined to "-rate".
        std::snprintf(words.reason, sizeof words.reason, "%s-rate", level);
        return words;
    case refusal::over_cap:
        std::snprintf(words.told, sizeof words.told, "dropped over the cap of its %s %s", level,
                      network);
        std::snprintf(words.reason, sizeof words.reason, "%s-cap", level);
        return words;
    case refusal::client_gone:
        words = dropped("client-gone");
        std::snprintf(words.told, sizeof words.told,
                      "dropped: closed by its client before the session");
        return words;
    case refusal::over_total_cap:
        words = dropped("total-cap");
        std::snprintf(words.told, sizeof words.told,
                      "dropped at the total cap: no place to be had");
        return words;
    case refusal::dropped_early:
        words = dropped("early-drop");
        std::snprintf(words.told, sizeof words.told, "dropped early for load");
        return words;
    case refusal::no_room:
        words = dropped("no-room");
        std::snprintf(words.told, sizeof words.told, "dropped for load: every process is taken");
        return words;
    case refusal::boxed:
        words = dropped("penalty");
        std::snprintf(words.told, sizeof words.told, "dropped: its network is in the penalty box");
        return words;
    // refusal::none, and any value outside the enumeration, fall out of the switch to a bare
    // "dropped" with an empty reason.
    case refusal::none: break;
    }
    std::snprintf(words.told, sizeof words.told, "dropped");
    return words;
}

connection_words words_of_fork_failure()
{
    connection_words words = dropped("no-process");
    std::snprintf(words.told, sizeof words.told, "dropped for load: no process to run it");
    return words;
}

connection_words words_of_header_drop(const char* told, const char* reason)
{
    connection_words words = dropped(reason);
    std::snprintf(words.told, sizeof words.told, "%s", told);
    return words;
}

connection_words words_of_session_end(const live_session& ended, const session_report& report)
{
    connection_words words;
    // The daemon's own marks are checked before the report, giving way first and overdue second;
    // only a session it did not kill is told by its exit status.
    if (ended.state == session_state::giving_way) {
        // Killed for a newcomer: its exit status says nothing of its own.
        words.outcome = "gave-way";
        // gave_way_to holds either a level, which is named in the words after "smaller", or
        // gave_way_among_equals.
        if (ended.gave_way_to == gave_way_among_equals) {
            std::snprintf(words.reason, sizeof words.reason, "oldest-among-equals");
            std::snprintf(words.told, sizeof words.told, "gave way, the oldest among equals");
        } else {
            const char* level = level_name(ended.gave_way_to);
            std::snprintf(words.reason, sizeof words.reason, "smaller-%s", level);
            std::snprintf(words.told, sizeof words.told, "gave way to a smaller %s", level);
        }
        return words;
    }
    if (ended.state == session_state::overdue) {
        // Killed by the daemon, still running past its deadline: whatever
        // its exit status says, it held its alarm off.
        words.outcome = "confinement";
        std::snprintf(words.reason, sizeof words.reason, "still running past its deadline");
        std::snprintf(words.told, sizeof words.told,
                      "ran into its confinement: still running past its deadline");
        return words;
    }
    // The report's words pass through: with an empty reason, told is report.outcome alone;
    // otherwise it is the outcome, ": " and the reason.
    words.outcome = report.token;
    std::snprintf(words.reason, sizeof words.reason, "%s", report.reason);
    std::snprintf(words.told, sizeof words.told, "%s%s%s", report.outcome,
                  report.reason[0] != '\0' ? ": " : "", report.reason);
    return words;
}
