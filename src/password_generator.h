// One-time password drawn from the C library's clock-seeded generator.
//
// The password follows draw for draw from the seed: anybody with the same
// C library who knows the second in which a run started can compute it.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int password_length = 20;
// Room for the password and its terminating zero byte.
inline constexpr std::size_t password_capacity = password_length + 1;
using password_buffer = char[password_capacity];

// The character classes, in the order in which a class draw indexes them:
// digits, lower-case letters, upper-case letters, symbols.
inline constexpr std::uint64_t charset_count = 4;
extern const char* const charsets[charset_count];

// Where the draws take their raw values from, 0 to 2147483647: the C
// library's rand() in the program, a script or a recorder in the tests.
using random_draw = int (*)();

// A value from 0 to limit inclusive, each equally likely. Values of the
// incomplete top bucket are redrawn, never folded back.
// limit must lie in [0, 2147483646].
std::int32_t rand_lim(std::int32_t limit, random_draw draw);
std::int32_t rand_lim(std::int32_t limit);

// Seeds the C library's generator with seed, then fills password with the 20
// characters drawn from it through draw, and a terminating zero byte.
void build_password_from_seed(std::uint32_t seed, password_buffer& password, random_draw draw);
void build_password_from_seed(std::uint32_t seed, password_buffer& password);

// The same, seeded with the low 32 bits of the current calendar second.
void build_password(password_buffer& password);
