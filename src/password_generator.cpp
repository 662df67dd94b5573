#include "password_generator.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

// The order inside each class and the choice of symbols decide which
// character a draw yields: changing them changes every password.
const char* const charsets[charset_count] = {
    "0123456789",
    "abcdefghijklmnopqrstuvwxyz",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
    "!#$%&()*+,-./:;=?@^_~",
};

// The largest value rand() yields; the bucket width is computed from it.
constexpr std::int32_t rand_max = 2147483647;
static_assert(RAND_MAX == rand_max, "the generator must be the GNU C library's");

int library_rand()
{
    return std::rand();
}

std::int32_t rand_lim(std::int32_t limit, random_draw draw)
{
    const std::int32_t bucket_width = rand_max / (limit + 1);
    std::int32_t bucket = 0;
    do {
        bucket = draw() / bucket_width;
    } while (bucket > limit);
    return bucket;
}

char picker(const char* class_text)
{
    const auto length = static_cast<std::int32_t>(std::strlen(class_text));
    return class_text[rand_lim(length - 1)];
}

void build_password_from_seed(std::uint32_t seed, char* password)
{
    std::srand(seed);
    password[0] = '\0';
    for (int position = 0; position < password_length; ++position) {
        // The class is drawn first, so every class is equally likely at each
        // position whatever its size.
        const auto class_index = rand_lim(static_cast<std::int32_t>(charset_count - 1));
        const char character = picker(charsets[class_index]);
        std::strncat(password, &character, 1);
    }
}

void build_password(char* password)
{
    build_password_from_seed(static_cast<std::uint32_t>(std::time(nullptr)), password);
}
