// The whole conversation of one run: name, greeting, one password attempt,
// verdict and, when the attempt is right, the first line of the reward file.
#pragma once

#include <cstdio>

// Runs the dialogue over the given streams, with the reward file read from
// the working directory. Returns the exit status: 0 after either verdict,
// 1 when the reward was earned but could not be read.
int login_dialogue(std::FILE* in, std::FILE* out, std::FILE* err);
