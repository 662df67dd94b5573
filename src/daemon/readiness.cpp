/*
 * Caches the reward file's last problem and when it was taken; not_ready_because renews it through
 * look when stale, then formats any problem into the struct's own buffer.
 */
#include "readiness.h"

#include "login_dialogue.h"

#include <cstdio>

void note_reward_problem(readiness& ready, int problem, milliseconds now)
{
    ready.reward_problem = problem;
    ready.checked_at = now;
    ready.checked = true;
}

const char* not_ready_because(readiness& ready, bool stopping, milliseconds now, int (*look)())
{
    if (stopping) {
        return "stopping";
    }
    // Checked at 1000 ms and now 2000: the look is due again.
    if (!ready.checked || now - ready.checked_at >= reward_check_interval) {
        note_reward_problem(ready, look(), now);
    }
    if (ready.reward_problem == no_failure) {
        return nullptr;
    }
    std::snprintf(ready.not_ready_text, sizeof ready.not_ready_text, "not ready: %s: %s",
                  failure_subject(dialogue_outcome::reward_unreadable),
                  failure_text(ready.reward_problem));
    return ready.not_ready_text;
}
