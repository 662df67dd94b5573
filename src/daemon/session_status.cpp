/*
 * Translates between a session process's outcome and its exit status, in both directions.
 * session_exit_status packs a dialogue result into one byte, and the refused-call and unconfined
 * statuses are handed out by their own functions. report_of reads a wait status back into a
 * session_report with its outcome, token and reason. Both directions use the same exit_status
 * values and ranges, so a change to one must be matched in the other.
 */
#include "session_status.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>

namespace {

// The exit statuses: 0 and 1 for the verdicts; 2 to 5 for the reward
// file's own reasons; 6 for a call refused by the confinement, 7 for a
// session that could not be confined; 8 plus an errno value for the reward
// file, 128 plus one for the output (8 and 128 alone when it is out of
// range).
enum exit_status : int {
    status_refused = 0,
    status_granted = 1,
    status_reward_reasons = 2,
    status_refused_call = 6,
    status_unconfined = 7,
    // Statuses 9 to 127 carry a reward errno of 1 to 119; 129 to 255 carry an output errno of 1 to
    // 127.
    status_reward_errno = 8,
    status_output_errno = 128,
    status_top = 255,
};
// Reward reasons -1 to -4 map to statuses 2 to 5.
constexpr int reward_reason_count = 4;

// Falls back to the bare base when there is no positive reason, or when base plus reason would
// pass top. Example with base 8 and top 127: reason 13 gives 21, reason 200 gives 8, and reason 0
// gives 8.
int with_errno(int base, int reason, int top)
{
    return reason > 0 && base + reason <= top ? base + reason : base;
}

constexpr const char* confinement_outcome = "ran into its confinement";
constexpr const char* confinement_token = "confinement";

// The signals that a session's limits send: its CPU time, the size of a
// file it writes, and a call refused when the refusal cannot be handled.
const char* limit_signalled(int signal_number)
{
    switch (signal_number) {
    case SIGXCPU: return "its CPU time (SIGXCPU)";
    case SIGXFSZ: return "its file size limit (SIGXFSZ)";
    case SIGSYS: return "a system call outside its allow-list (SIGSYS)";
    default: return nullptr;
    }
}

void name_outcome(session_report& report, session_outcome kind, const char* outcome,
                  const char* token)
{
    report.kind = kind;
    report.outcome = outcome;
    report.token = token;
}

void describe(session_report& report, session_outcome kind, const char* outcome, const char* token,
              const char* subject, int reason)
{
    name_outcome(report, kind, outcome, token);
    std::snprintf(report.reason, sizeof report.reason, "%s%s%s", subject != nullptr ? subject : "",
                  subject != nullptr ? ": " : "", failure_text(reason));
}

} // namespace

int session_exit_status(const dialogue_result& result)
{
    switch (result.outcome) {
    case dialogue_outcome::refused: return status_refused;
    case dialogue_outcome::granted: return status_granted;
    case dialogue_outcome::reward_unreadable:
        if (result.reason < 0 && result.reason >= -reward_reason_count) {
            // Example: reason -1 gives 2 - 1 + 1 = 2, and reason -4 gives 5.
            return status_reward_reasons - 1 - result.reason;
        }
        // The top of 127 keeps a large reward errno out of the output range.
        return with_errno(status_reward_errno, result.reason, status_output_errno - 1);
    case dialogue_outcome::output_lost:
        return with_errno(status_output_errno, result.reason, status_top);
    }
    // Reached only for an outcome value that no case names.
    return status_top;
}

int refused_call_exit_status()
{
    return status_refused_call;
}

int unconfined_exit_status()
{
    return status_unconfined;
}

session_report report_of(int wait_status)
{
    session_report report;
    if (WIFSIGNALED(wait_status)) {
        // Death by SIGALRM is checked before the limit signals and is reported as timed out, with
        // no reason text.
        if (WTERMSIG(wait_status) == SIGALRM) {
            name_outcome(report, session_outcome::timed_out, "timed out", "timed-out");
            return report;
        }
        const char* limit = limit_signalled(WTERMSIG(wait_status));
        if (limit != nullptr) {
            name_outcome(report, session_outcome::ran_into_confinement, confinement_outcome,
                         confinement_token);
            std::snprintf(report.reason, sizeof report.reason, "%s", limit);
            return report;
        }
        name_outcome(report, session_outcome::ended_by_signal, "ended by a signal", "signalled");
        // sigabbrev_np returns nullptr for a number it does not know, and "?" stands in for it
        // then.
        const char* name = sigabbrev_np(WTERMSIG(wait_status));
        std::snprintf(report.reason, sizeof report.reason, "SIG%s", name != nullptr ? name : "?");
        return report;
    }
    // A wait status that is neither an exit nor a signal gives -1, which only the final branch
    // takes.
    const int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    const char* reward = failure_subject(dialogue_outcome::reward_unreadable);
    if (status == status_refused) {
        name_outcome(report, session_outcome::refused, "refused", "refused");
    } else if (status == status_granted) {
        name_outcome(report, session_outcome::granted, "granted", "granted");
    } else if (status >= status_reward_reasons &&
               status < status_reward_reasons + reward_reason_count) {
        // This is the inverse of the mapping in session_exit_status: status 2 gives reason -1, and
        // status 5 gives reason -4.
        describe(report, session_outcome::reward_unreadable, "reward unreadable",
                 "reward-unreadable", reward, status_reward_reasons - 1 - status);
    } else if (status > status_reward_errno && status < status_output_errno) {
        describe(report, session_outcome::reward_unreadable, "reward unreadable",
                 "reward-unreadable", reward, status - status_reward_errno);
    } else if (status == status_refused_call) {
        name_outcome(report, session_outcome::ran_into_confinement, confinement_outcome,
                     confinement_token);
        std::snprintf(report.reason, sizeof report.reason, "a system call outside its allow-list");
    } else if (status == status_unconfined) {
        name_outcome(report, session_outcome::unconfined, "not served: it could not be confined",
                     "unconfined");
    } else if (status == status_reward_errno) {
        name_outcome(report, session_outcome::reward_unreadable, "reward unreadable",
                     "reward-unreadable");
    } else if (status > status_output_errno) {
        describe(report, session_outcome::output_lost, "output lost", "output-lost", nullptr,
                 status - status_output_errno);
    } else if (status == status_output_errno) {
        name_outcome(report, session_outcome::output_lost, "output lost", "output-lost");
    } else {
        name_outcome(report, session_outcome::unknown_status, "ended with an unknown status",
                     "unknown-status");
        std::snprintf(report.reason, sizeof report.reason, "%d", status);
    }
    return report;
}
