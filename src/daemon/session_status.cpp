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
    status_reward_errno = 8,
    status_output_errno = 128,
    status_top = 255,
};
constexpr int reward_reason_count = 4;

int with_errno(int base, int reason, int top)
{
    return reason > 0 && base + reason <= top ? base + reason : base;
}

constexpr const char* confinement_outcome = "ran into its confinement";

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

void describe(session_report& report, const char* outcome, const char* subject, int reason)
{
    report.outcome = outcome;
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
            return status_reward_reasons - 1 - result.reason;
        }
        return with_errno(status_reward_errno, result.reason, status_output_errno - 1);
    case dialogue_outcome::output_lost:
        return with_errno(status_output_errno, result.reason, status_top);
    }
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
        if (WTERMSIG(wait_status) == SIGALRM) {
            report.outcome = "timed out";
            return report;
        }
        const char* limit = limit_signalled(WTERMSIG(wait_status));
        if (limit != nullptr) {
            report.outcome = confinement_outcome;
            std::snprintf(report.reason, sizeof report.reason, "%s", limit);
            return report;
        }
        report.outcome = "ended by a signal";
        const char* name = sigabbrev_np(WTERMSIG(wait_status));
        std::snprintf(report.reason, sizeof report.reason, "SIG%s", name != nullptr ? name : "?");
        return report;
    }
    const int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    const char* reward = failure_subject(dialogue_outcome::reward_unreadable);
    if (status == status_refused) {
        report.outcome = "refused";
    } else if (status == status_granted) {
        report.outcome = "granted";
    } else if (status >= status_reward_reasons &&
               status < status_reward_reasons + reward_reason_count) {
        describe(report, "reward unreadable", reward, status_reward_reasons - 1 - status);
    } else if (status > status_reward_errno && status < status_output_errno) {
        describe(report, "reward unreadable", reward, status - status_reward_errno);
    } else if (status == status_refused_call) {
        report.outcome = confinement_outcome;
        std::snprintf(report.reason, sizeof report.reason, "a system call outside its allow-list");
    } else if (status == status_unconfined) {
        report.outcome = "not served: it could not be confined";
    } else if (status == status_reward_errno) {
        report.outcome = "reward unreadable";
    } else if (status > status_output_errno) {
        describe(report, "output lost", nullptr, status - status_output_errno);
    } else if (status == status_output_errno) {
        report.outcome = "output lost";
    } else {
        report.outcome = "ended with an unknown status";
        std::snprintf(report.reason, sizeof report.reason, "%d", status);
    }
    return report;
}
