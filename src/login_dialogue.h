// The whole conversation of one run: name, greeting, one password attempt,
// verdict and, when the attempt is right, the first line of the reward file.
#pragma once

#include <cstdio>

// How a run ended.
enum class dialogue_outcome {
    refused,           // the attempt was wrong
    granted,           // the attempt was right and the reward line went out
    reward_unreadable, // the attempt was right but the reward file held no line to give
    output_lost,       // a write to the output failed: the caller did not get everything
};

// Runs the dialogue over the given streams, with the reward file read from
// the working directory, and says how it ended. A reward that cannot be
// read and an output that fails are each reported by one line on err.
dialogue_outcome login_dialogue(std::FILE* in, std::FILE* out, std::FILE* err);

// The exit status that reports an outcome: 0 after either verdict, 1 when the
// reward was earned but could not be handed over, or the output was lost.
int exit_status_of(dialogue_outcome outcome);
