#include "password_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The pinned passwords and raw values below were computed once with an
// independent model of the C library's generator (the additive-feedback
// generator of 31 words with separation 3, seeded through 16807 mod 2^31-1
// with the first 310 outputs discarded, written in a few lines of Python
// from its published description) together with the draw steps of the
// program, and the raw values cross-checked against the library's own rand().

TEST(LibraryGenerator, IsTheGnuCLibraryOne)
{
    // A build against another C library would draw other passwords.
    std::srand(1);
    const std::vector<int> drawn{std::rand(), std::rand(), std::rand(), std::rand(), std::rand()};
    EXPECT_EQ(drawn, (std::vector<int>{1804289383, 846930886, 1681692777, 1714636915, 1957747793}));
}

// rand_lim takes its raw values from this script.
struct scripted_draws {
    static inline std::vector<int> values;
    static inline std::size_t next = 0;

    static void load(std::vector<int> script)
    {
        values = std::move(script);
        next = 0;
    }
    static int draw()
    {
        // A draw past the script ends the test at once: going on with
        // made-up values could loop for ever.
        if (next >= values.size()) {
            std::fprintf(stderr, "rand_lim drew more than the %zu scripted values\n",
                         values.size());
            std::abort();
        }
        return values[next++];
    }
};

// With d = 2147483647 / (limit + 1), values from (limit + 1) * d up are
// the incomplete top bucket. Each row: the limit, the value kept, and the
// script of raw values, which ends with the one kept: the draw takes every
// value of it, and no more.
TEST(RandLim, RedrawsTheIncompleteTopBucket)
{
    struct rand_lim_case {
        const char* label;
        std::int32_t limit;
        std::int32_t expected;
        std::vector<int> script;
    };
    const rand_lim_case table[] = {
        // d = 2147483647: only the largest value gives 1, and it is redrawn.
        {"Limit0RedrawsMax", 0, 0, {2147483647, 2147483647, 2147483646}},
        {"Limit0Zero", 0, 0, {0}},
        // Classes, limit 3: d = 536870911, top bucket from 2147483644.
        {"ClassesTopBucket", 3, 3, {2147483644, 2147483647, 2147483643}},
        {"ClassesFirstBucketEdge", 3, 0, {536870910}},
        {"ClassesSecondBucket", 3, 1, {536870911}},
        // Digits, limit 9: d = 214748364, top bucket from 2147483640.
        {"DigitsTopBucket", 9, 9, {2147483640, 2147483639}},
        // Letters, limit 25: d = 82595524, top bucket from 2147483624.
        {"LettersTopBucket", 25, 1, {2147483624, 2147483638, 82595524}},
        {"LettersLastFullBucket", 25, 25, {2147483623}},
        // Symbols, limit 20: d = 102261126, top bucket from 2147483646.
        {"SymbolsTopBucket", 20, 20, {2147483646, 2147483645}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.label);
        scripted_draws::load(row.script);
        EXPECT_EQ(rand_lim(row.limit, scripted_draws::draw), row.expected);
        EXPECT_EQ(scripted_draws::next, row.script.size());
    }
}

std::string password_for(std::uint32_t seed)
{
    password_buffer password;
    build_password_from_seed(seed, password);
    return password;
}

TEST(BuildPassword, GivesTwentyCharactersEachOfAClass)
{
    for (std::uint32_t seed = 0; seed < 500; ++seed) {
        const std::string password = password_for(seed * 7919U);
        ASSERT_EQ(password.size(), 20U) << "seed " << seed * 7919U;
        for (const char character : password) {
            bool in_a_class = false;
            for (const char* class_text : charsets) {
                in_a_class = in_a_class || std::strchr(class_text, character) != nullptr;
            }
            EXPECT_TRUE(in_a_class) << "'" << character << "' from seed " << seed * 7919U;
        }
    }
}

TEST(BuildPassword, ClassesAreAsDocumented)
{
    const std::vector<std::size_t> lengths{10, 26, 26, 21};
    std::string all;
    for (std::size_t index = 0; index < charset_count; ++index) {
        EXPECT_EQ(std::strlen(charsets[index]), lengths[index]) << "class " << index;
        all += charsets[index];
    }
    for (const char character : all) {
        EXPECT_EQ(all.find(character), all.rfind(character)) << "'" << character << "' twice";
        EXPECT_TRUE(character > ' ' && character < 127) << "not printable: " << int(character);
    }
}

struct pinned_case {
    std::uint32_t seed;
    const char* password;
};

void PrintTo(const pinned_case& row, std::ostream* stream)
{
    *stream << "seed " << row.seed;
}

class PinnedPasswordTest : public testing::TestWithParam<pinned_case> {};

TEST_P(PinnedPasswordTest, FollowsFromTheSeed)
{
    EXPECT_EQ(password_for(GetParam().seed), GetParam().password);
    // The same seed always gives the same password.
    EXPECT_EQ(password_for(GetParam().seed), password_for(GetParam().seed));
}

INSTANTIATE_TEST_SUITE_P(Table, PinnedPasswordTest,
                         testing::Values(pinned_case{1, "+?&toqn_S62841&VHNzu"},
                                         // The library replaces a zero seed by 1.
                                         pinned_case{0, "+?&toqn_S62841&VHNzu"},
                                         pinned_case{42, "3K2Watd75T&nOQ/v~d8-"},
                                         pinned_case{1765843200, "6ISxYhmy,32,P7HV%6:K"}),
                         [](const auto& row_info) {
                             return "Seed" + std::to_string(row_info.param.seed);
                         });

// Records every raw value that the password's draws take.
std::vector<int> recorded;
int recording_draw()
{
    const int value = std::rand();
    recorded.push_back(value);
    return value;
}

TEST(BuildPassword, RedrawsAValueOfTheTopBucket)
{
    // The last lower-case draw from this seed meets 2147483638, above the
    // last full bucket of 26 (which ends at 2147483623). Folding it back
    // would end the password in 'z' instead of 'd'.
    constexpr std::uint32_t seed = 1766011804;
    recorded.clear();
    password_buffer password;
    build_password_from_seed(seed, password, recording_draw);
    EXPECT_STREQ(password, "k8DF+;AKjIY)~Q#Ix17d");
    EXPECT_EQ(password_for(seed), password) << "recording must not change the draws";

    // The program's own loop met the value and drew once more for it.
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), 2147483638), recorded.end());
    EXPECT_EQ(recorded.size(), 41U) << "two draws per position and one redraw";
}

TEST(BuildPassword, ClassesComeUpEquallyOften)
{
    // Each class fills a quarter of the positions whatever its size.
    std::vector<int> per_class(charset_count, 0);
    constexpr int passwords = 2000;
    for (std::uint32_t seed = 1; seed <= passwords; ++seed) {
        for (const char character : password_for(seed * 104729U)) {
            for (std::size_t index = 0; index < charset_count; ++index) {
                per_class[index] += std::strchr(charsets[index], character) != nullptr ? 1 : 0;
            }
        }
    }
    constexpr int expected = passwords * password_length / 4;
    for (std::size_t index = 0; index < charset_count; ++index) {
        EXPECT_NEAR(per_class[index], expected, expected / 20.0) << "class " << index;
    }
}

} // namespace
