#include <gtest/gtest.h>

#include <string>

#include "templates/text_replace.h"

namespace folvane::templates {
namespace {

struct replace_case {
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
};

class ReplaceAll : public ::testing::TestWithParam<replace_case> {};

TEST_P(ReplaceAll, ReplacesLeftToRightWithoutRescanning) {
    const replace_case& c = GetParam();
    EXPECT_EQ(replace_all(c.text, c.from, c.to), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceAll,
    ::testing::Values(
        replace_case{"a-b-c", "-", "+", "a+b+c"},
        // Overlapping occurrences: taken from the left, the rest of a match is not reused.
        replace_case{"aaa", "aa", "X", "Xa"},
        replace_case{"aaaa", "aa", "X", "XX"},
        // The inserted text holds the pattern; it must not be replaced again.
        replace_case{"{{x}}{{x}}", "{{x}}", "<{{x}}>", "<{{x}}><{{x}}>"},
        replace_case{"ab", "b", "abb", "aabb"},
        // An occurrence formed across an insertion's edge is not a match either.
        replace_case{"abb", "ab", "a", "ab"},
        replace_case{"abc", "", "X", "abc"},
        replace_case{"", "a", "X", ""},
        replace_case{"", "", "X", ""},
        replace_case{"abc", "abc", "", ""},
        replace_case{"abc", "abcd", "X", "abc"},
        replace_case{"xabc", "c", "", "xab"},
        replace_case{"no match here", "zz", "X", "no match here"}));

TEST(ReplaceAll, HandlesEmbeddedNulBytes) {
    std::string text("a\0b\0c", 5);
    EXPECT_EQ(replace_all(text, std::string("\0", 1), "-"), "a-b-c");
}

TEST(ReplaceAll, StaysFastOnLargeRepetitiveText) {
    // A naive search would take about 10^11 steps here; the two-way search is linear.
    std::string text(1'000'000, 'a');
    std::string pattern(100'000, 'a');
    pattern.back() = 'b';
    EXPECT_EQ(replace_all(text, pattern, "X"), text);

    std::string many;
    for (int i = 0; i < 200'000; ++i) many += "{{t}}";
    std::string out = replace_all(many, "{{t}}", "ok");
    EXPECT_EQ(out.size(), 400'000u);
}

}  // namespace
}  // namespace folvane::templates
