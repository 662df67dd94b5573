// What a fuzz target does when the code under it breaks what the daemon
// relies on: says which rule, for which input and where in it, and aborts,
// so that libFuzzer keeps the input.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void violated(const char* what, std::size_t size, std::size_t at)
{
    std::fprintf(stderr, "invariant violated: %s (input of %zu bytes, at %zu)\n", what, size, at);
    std::abort();
}
