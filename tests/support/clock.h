// Test support: the password of a run follows from the second in which it
// started, so a test that reads the clock around the start knows it.
#pragma once

#include "password_generator.h"

#include <ctime>
#include <optional>
#include <string>

namespace test_support {

inline std::string password_of_second(std::time_t second)
{
    password_buffer password;
    build_password_from_seed(static_cast<std::uint32_t>(second), password);
    return password;
}

// The calendar clock as time() reads it. time() gives the seconds of the
// coarse clock, which runs up to a scheduler tick behind the precise one:
// read the precise clock instead and a program started a few milliseconds
// after a second began can still be in the second before.
inline std::timespec read_wall_clock()
{
    std::timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

// The second in which a program drew its password, from the clock read just
// before it was started and just after its first prompt arrived (the
// password is drawn right before that prompt goes out). Certain when both
// readings show the same second; otherwise taken as the later second when
// the prompt came well into it, so that a program slow to start (under
// valgrind, say) need not start and draw within one second. Empty when the
// readings cannot tell: start the program again.
inline std::optional<std::time_t> drawing_second(const std::timespec& before_start,
                                                 const std::timespec& at_prompt)
{
    constexpr long margin_ns = 300'000'000;
    if (before_start.tv_sec == at_prompt.tv_sec || at_prompt.tv_nsec >= margin_ns) {
        return at_prompt.tv_sec;
    }
    return std::nullopt;
}

} // namespace test_support
