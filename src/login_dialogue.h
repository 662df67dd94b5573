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

// Why a run that earned the reward could not hand it over, or why its
// output was lost: an errno value when positive, one of these when negative.
enum failure_reason : int {
    no_failure = 0,
    reward_has_no_line = -1,
    reward_line_empty = -2,
    reward_line_holds_zero_byte = -3,
    reward_not_regular_file = -4,
};

struct dialogue_result {
    dialogue_outcome outcome = dialogue_outcome::refused;
    // Set for reward_unreadable and output_lost.
    int reason = no_failure;
};

// Runs the dialogue over the given streams, with the reward file read from
// the working directory, and says how it ended. A buffered output is
// flushed whenever the dialogue waits for an answer and at its end, so each
// turn of the dialogue goes out in one write. A reward that cannot be
// read and an output that fails are each reported by one line on err,
// unless err is null: the caller then reports the result itself.
dialogue_result login_dialogue(std::FILE* in, std::FILE* out, std::FILE* err);

// Why the reward file would give a winner nothing right now, or no_failure:
// it is read as a winner's session reads it.
int reward_file_problem();

// The words for a reason: the system's own for an errno value.
const char* failure_text(int reason);

// What failed: the reward file or the output, as the report names it.
const char* failure_subject(dialogue_outcome outcome);

// The exit status that reports an outcome: 0 after either verdict, 1 when the
// reward was earned but could not be handed over, or the output was lost.
int exit_status_of(dialogue_outcome outcome);
