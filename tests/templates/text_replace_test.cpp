#include <gtest/gtest.h>

#include <random>
#include <vector>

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

// Applying the rules one pass after another is the definition; the one-scan version must agree.
std::string passes(std::string text, const std::vector<replacement>& rules) {
    for (const replacement& rule : rules) text = replace_all(text, rule.from, rule.to);
    return text;
}

// Short texts go pass after pass anyway; a long run of a byte that no rule uses makes the text
// long enough for the one-scan road without changing what the rules match.
std::string long_form(const std::string& text) { return std::string(40 * 1024, '.') + text; }

TEST(ReplaceInOrder, AgreesWithSuccessivePassesOnTrickyRules) {
    struct {
        std::string text;
        std::vector<replacement> rules;
    } cases[] = {
        // An earlier rule that is a prefix of a later one takes its occurrences first.
        {"see http://h/a and http://h/ab", {{"http://h/a", "A"}, {"http://h/ab", "B"}, {"x", "y"}}},
        {"see http://h/ab and http://h/a", {{"http://h/ab", "B"}, {"http://h/a", "A"}, {"zz", "y"}}},
        // The same address twice, and the medium variant of an original.
        {"u/original/p.png u/medium/p.png", {{"u/original/p.png", "i/p"}, {"u/medium/p.png", "i/p"}, {"u/original/p.png", "j"}}},
        // A later rule that would match across inserted text.
        {"xhttp://h/a", {{"http://h/a", "b"}, {"xb", "Z"}, {"q", "r"}}},
        // A later rule that holds a whole inserted text with context on both sides.
        {"cbc", {{"b", "a"}, {"cac", "Z"}, {"q", "r"}}},
        // A later rule that matches inside inserted text.
        {"AAA", {{"A", "BCB"}, {"C", "D"}, {"q", "r"}}},
        // Overlapping occurrences of one rule.
        {"aaaaa", {{"aa", "b"}, {"ab", "c"}, {"ba", "d"}}},
        {"", {{"a", "b"}, {"c", "d"}, {"e", "f"}}},
        {"abc", {{"", "X"}, {"b", ""}, {"c", "cc"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replace_in_order(c.text, c.rules), passes(c.text, c.rules)) << c.text;
        EXPECT_EQ(replace_in_order(long_form(c.text), c.rules), passes(long_form(c.text), c.rules)) << c.text;
    }
}

TEST(ReplaceLimit, NothingIsBuiltBeyondTheLimit) {
    // 70,000 placeholders filled with a long text would ask for gigabytes: refused at once.
    std::string many;
    for (int i = 0; i < 70000; ++i) many += "{{json}}";
    EXPECT_FALSE(replace_all(many, "{{json}}", std::string(1 << 20, 'j'), std::size_t{1} << 30));
    EXPECT_EQ(replace_all("a{{x}}b", "{{x}}", "12345", 7), "a12345b");
    EXPECT_FALSE(replace_all("a{{x}}b", "{{x}}", "123456", 7));
    EXPECT_FALSE(replace_all("abcdefgh", "", "x", 7));
    EXPECT_EQ(replace_all("abcdefgh", "z", "x", 8), "abcdefgh");

    // Both roads of the rules in order; a pass that grows past the limit fails even when a later
    // one would shrink the text again.
    for (const std::string& text : {std::string("aXa"), long_form("aXa")}) {
        std::size_t size = text.size();
        EXPECT_EQ(replace_in_order(text, {{"X", "YY"}, {"a", "b"}, {"q", "r"}}, size + 1), passes(text, {{"X", "YY"}, {"a", "b"}, {"q", "r"}}));
        EXPECT_FALSE(replace_in_order(text, {{"X", "YYY"}, {"a", "b"}, {"q", "r"}}, size + 1));
        EXPECT_FALSE(replace_in_order(text, {{"a", "bbb"}, {"bbb", ""}, {"q", "r"}}, size + 1));
    }
}

TEST(ReplaceInOrder, AgreesWithSuccessivePassesOnRandomText) {
    std::mt19937 random(20261215);
    auto word = [&](const char* alphabet, std::size_t letters, std::size_t max_length) {
        std::string w(1 + random() % max_length, ' ');
        for (char& c : w) c = alphabet[random() % letters];
        return w;
    };
    for (int round = 0; round < 3000; ++round) {
        // A third of the rounds insert letters that no pattern uses, so the one-scan road is
        // taken; a third share one letter with the patterns, so the check must tell cases apart.
        const char* inserted_letters = round % 3 == 0 ? "xyz" : round % 3 == 1 ? "axyz" : "abcx";
        std::vector<replacement> rules;
        for (int r = 0, n = 3 + static_cast<int>(random() % 6); r < n; ++r)
            rules.push_back({word("abc", 3, 3), word(inserted_letters, 4 - (round % 3 == 0), 4)});
        std::string text = long_form(word("abcx", 4, 60));
        ASSERT_EQ(replace_in_order(text, rules), passes(text, rules)) << "round " << round << ": " << text;
    }
}

}  // namespace
}  // namespace folvane::templates
