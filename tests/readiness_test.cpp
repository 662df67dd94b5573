// Readiness: "stopping" before anything else, the reward file's problem
// with its words, and no look at the file more often than once a second.

#include "readiness.h"

#include "login_dialogue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

// Calls to scripted_look so far, shared by every test here, so each test sets it to zero before
// its probes.
int looks = 0;
// The answer scripted_look gives on its next call: each test sets it before the probe that should
// see it.
int next_problem = no_failure;

// Passed to not_ready_because as its look at the reward file: it counts the call and gives back
// the scripted problem.
int scripted_look()
{
    ++looks;
    return next_problem;
}

// not_ready_because gives null when ready, so the tests compare strings, with "ready" standing for
// null.
std::string said(const char* why)
{
    return why == nullptr ? "ready" : why;
}

TEST(Readiness, LooksAtTheRewardOnceASecondAtMost)
{
    readiness ready{};
    looks = 0;
    next_problem = no_failure;
    constexpr milliseconds start = 50'000;
    EXPECT_EQ(said(not_ready_because(ready, false, start, scripted_look)), "ready");
    EXPECT_EQ(looks, 1) << "the first probe looks";
    next_problem = ENOENT;
    // One millisecond before the interval ends, the earlier look still holds: ENOENT is scripted
    // but not read, so the answer stays "ready" and looks stays 1.
    EXPECT_EQ(
        said(not_ready_because(ready, false, start + reward_check_interval - 1, scripted_look)),
        "ready")
        << "a look younger than a second is trusted";
    EXPECT_EQ(looks, 1);
    // At exactly start plus the interval a look is due again, so the scripted ENOENT is read and
    // reported with the file's name.
    EXPECT_EQ(said(not_ready_because(ready, false, start + reward_check_interval, scripted_look)),
              "not ready: flag.txt: No such file or directory");
    EXPECT_EQ(looks, 2);
    next_problem = reward_has_no_line;
    EXPECT_EQ(
        said(not_ready_because(ready, false, start + 2 * reward_check_interval, scripted_look)),
        "not ready: flag.txt: no line to read");
}

TEST(Readiness, StoppingComesFirstAndLooksAtNothing)
{
    readiness ready{};
    // An EACCES problem noted at time 0, and a probe ten intervals later when a look would be due:
    // stopping still wins, and no look is made.
    note_reward_problem(ready, EACCES, 0);
    looks = 0;
    EXPECT_EQ(said(not_ready_because(ready, true, 10 * reward_check_interval, scripted_look)),
              "stopping");
    EXPECT_EQ(looks, 0);
}

// What the daemon found at start stands for the first second.
TEST(Readiness, TheLookAtStartCounts)
{
    readiness ready{};
    // The problem noted at 1000 ms is reported at 1500 ms without a look, although a look would
    // now find no failure.
    note_reward_problem(ready, reward_not_regular_file, 1000);
    looks = 0;
    next_problem = no_failure;
    EXPECT_EQ(said(not_ready_because(ready, false, 1500, scripted_look)),
              "not ready: flag.txt: not a regular file");
    EXPECT_EQ(looks, 0);
}

} // namespace
