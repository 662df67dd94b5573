// The daemon's clock: monotonic, in milliseconds, so that a change of the
// calendar clock cannot stretch or shorten a deadline or a budget.
#pragma once

#include <ctime>

using milliseconds = long long;

inline milliseconds monotonic_now()
{
    std::timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<milliseconds>(time.tv_sec) * 1000 + time.tv_nsec / 1'000'000;
}
