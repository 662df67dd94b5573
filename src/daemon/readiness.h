// Whether the daemon is ready, as GET /ready says: not once it is
// stopping, and not while a right password would get no reward. The reward
// file is looked at when a probe asks, and no more than once a second, so
// that a flood of probes costs no reads of it.
#pragma once

#include "monotonic_clock.h"

inline constexpr milliseconds reward_check_interval = 1000;

struct readiness {
    // What the reward file gave at its last look, and when.
    int reward_problem;
    milliseconds checked_at;
    bool checked;
    char not_ready_text[160];
};

// Records a look that the daemon took itself (at start).
void note_reward_problem(readiness& ready, int problem, milliseconds now);

// Why the daemon is not ready ("stopping", or "not ready: flag.txt: ..."),
// or nullptr when it is; looks at the reward file again with look when the
// last look is reward_check_interval old.
const char* not_ready_because(readiness& ready, bool stopping, milliseconds now, int (*look)());
