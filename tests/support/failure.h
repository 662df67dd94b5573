// Test support: a system call that fails in a test's own set-up ends the test.
#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace test_support {

[[noreturn]] inline void fail_system(const char* what)
{
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

} // namespace test_support
