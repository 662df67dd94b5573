#include "password_generator.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

// The passwords are the GNU C library's draws for the start second. Other C
// libraries have the same RAND_MAX but draw other numbers, so a build
// against one of them would hand out passwords that nobody can predict from
// the documented generator, and fail every pinned test.
#ifndef __GLIBC__
#error "guichet draws its passwords from the GNU C library's rand(); build it against glibc"
#endif

// The order inside each class and the choice of symbols decide which
// character a draw yields: changing them changes every password.
const char* const charsets[charset_count] = {
    "0123456789",
    "abcdefghijklmnopqrstuvwxyz",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
    "!#$%&()*+,-./:;=?@^_~",
};

namespace {

// The largest value rand() yields; the bucket width is computed from it.
constexpr std::int32_t rand_max = 2147483647;
static_assert(RAND_MAX == rand_max, "the bucket width assumes the GNU C library's RAND_MAX");

// The C library's rand(), behind a function of our own so that its address
// may be taken.
int library_rand()
{
    return std::rand();
}

// One character of a non-empty class text, each position equally likely.
char picker(const char* class_text, random_draw draw)
{
    const auto length = static_cast<std::int32_t>(std::strlen(class_text));
    return class_text[rand_lim(length - 1, draw)];
}

} // namespace

std::int32_t rand_lim(std::int32_t limit, random_draw draw)
{
    const std::int32_t bucket_width = rand_max / (limit + 1);
    std::int32_t bucket = 0;
    do {
        bucket = draw() / bucket_width;
    } while (bucket > limit);
    return bucket;
}

std::int32_t rand_lim(std::int32_t limit)
{
    return rand_lim(limit, library_rand);
}

void build_password_from_seed(std::uint32_t seed, password_buffer& password, random_draw draw)
{
    std::srand(seed);
    password[0] = '\0';
    for (int position = 0; position < password_length; ++position) {
        // The class is drawn first, so every class is equally likely at each
        // position whatever its size.
        const auto class_index = rand_lim(static_cast<std::int32_t>(charset_count - 1), draw);
        const char character = picker(charsets[class_index], draw);
        std::strncat(password, &character, 1);
    }
}

void build_password_from_seed(std::uint32_t seed, password_buffer& password)
{
    build_password_from_seed(seed, password, library_rand);
}

void build_password(password_buffer& password)
{
    build_password_from_seed(static_cast<std::uint32_t>(std::time(nullptr)), password);
}
