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

// The character classes, in the order in which a class draw indexes them:
// digits, lower-case letters, upper-case letters, symbols.
inline constexpr std::uint64_t charset_count = 4;
extern const char* const charsets[charset_count];

// Where rand_lim takes its raw values from; tests replace it with a script.
using random_draw = int (*)();

// The C library's rand(), behind a function of our own so that its address
// may be taken.
int library_rand();

// A value from 0 to limit inclusive, each equally likely. Values of the
// incomplete top bucket are redrawn, never folded back.
// limit must lie in [0, 2147483646].
std::int32_t rand_lim(std::int32_t limit, random_draw draw = library_rand);

// One character of a non-empty class text, each position equally likely.
char picker(const char* class_text);

// Seeds the generator with seed and fills password (password_capacity bytes)
// with the 20 characters it draws and a terminating zero byte.
void build_password_from_seed(std::uint32_t seed, char* password);

// The same, seeded with the low 32 bits of the current calendar second.
void build_password(char* password);
