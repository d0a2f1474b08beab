/*
 * Feeds JSON texts to parse and checks the decoded document or the exact error message. Valid
 * texts mostly go through parse_ok, which reports a failed parse and still returns the document,
 * while malformed texts call parse directly and look at ok and error. Member order is compared
 * through names_of, so a lost, repeated or moved name shows up in one comparison. The expected
 * messages contain line and column, so a change in where the reader notices an error breaks them
 * even if the text is still refused. The depth and size tests pin the nesting limit and the
 * running time.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace folvane::json {
namespace {

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so need a void function.
// After a failure the caller therefore carries on with whatever document the failed parse left.
value parse_ok(std::string_view text) {
    parse_result r = parse(text);
    EXPECT_TRUE(r.ok) << "text: " << text << " error: " << r.error;
    return r.doc;
}

// Copies each name into its own string, so the result stays valid after the document is gone. A
// value that is not an object has a member count of 0 and gives an empty list.
std::vector<std::string> names_of(const value& v) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < v.member_count(); ++i) names.emplace_back(v.name(i));
    return names;
}

// The innermost array is empty, so the depth equals levels exactly: 2 gives "[[]]".
std::string nested_arrays(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

TEST(JsonReader, IntegersStayExactDigits) {
    struct row {
        const char* text;
        const char* digits;
    };
    // An integer is kept as its digits, so 30 digits survive although they fit no 64-bit type.
    // "-0" becomes "0" because an integer has no negative zero; the floating "-0.0" in the next
    // test keeps its sign.
    const row rows[] = {
        {"0", "0"},
        {"-0", "0"},
        {"42", "42"},
        {"-17", "-17"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"-98765432109876543210987654321", "-98765432109876543210987654321"},
    };
    for (const row& r : rows) {
        value v = parse_ok(r.text);
        EXPECT_EQ(v.type(), kind::integer) << r.text;
        EXPECT_EQ(v.text(), r.digits) << r.text;
    }
}

TEST(JsonReader, FloatsAndSpecialNumbers) {
    struct row {
        const char* text;
        double expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The exponent alone does not decide overflow or underflow. "123456789e305" is about 1.23e313,
    // above the largest double, although 305 is within range, and "0.000000001e-330" is 1e-339,
    // below the smallest denormal. The exponent of twenty nines does not fit 64 bits, so it must
    // saturate rather than wrap around.
    const row rows[] = {
        {"1.5", 1.5},
        {"-0.0", -0.0},
        {"1e2", 100.0},
        {"1E+2", 100.0},
        {"2.5e-3", 0.0025},
        {"0.1", 0.1},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"4.9e-324", 4.9e-324},  // smallest denormal
        {"1e-310", 1e-310},
        {"1e400", inf},
        {"-1e400", -inf},
        {"123456789e305", inf},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"0.000000001e-330", 0.0},
        {"1e99999999999999999999", inf},
        {"Infinity", inf},
        {"-Infinity", -inf},
    };
    for (const row& r : rows) {
        value v = parse_ok(r.text);
        // The kind is checked first because number() returns 0.0 for other kinds, which would
        // satisfy the rows that expect zero.
        ASSERT_EQ(v.type(), kind::floating) << r.text;
        EXPECT_EQ(v.number(), r.expected) << r.text;
        // -0.0 == 0.0 holds, so the comparison above cannot see a lost sign; signbit can.
        EXPECT_EQ(std::signbit(v.number()), std::signbit(r.expected)) << r.text;
    }
    // NaN is unequal to itself, so it cannot be a row in the table and needs isnan.
    value nan = parse_ok("NaN");
    ASSERT_EQ(nan.type(), kind::floating);
    EXPECT_TRUE(std::isnan(nan.number()));
}

TEST(JsonReader, StructureAndLiterals) {
    value v = parse_ok(" \t\r\n{\"a\" : [true, false, null, \"x\", {}, []], \"b\": {\"c\": 1}}\n");
    ASSERT_TRUE(v.is_object());
    ASSERT_EQ(names_of(v), (std::vector<std::string>{"a", "b"}));
    const value& a = v.member_value(0);
    // Stops the test here on a wrong size, since the lines below index up to element 5.
    ASSERT_EQ(a.items().size(), 6u);
    EXPECT_EQ(a.items()[0].type(), kind::boolean);
    EXPECT_TRUE(a.items()[0].boolean());
    EXPECT_FALSE(a.items()[1].boolean());
    EXPECT_TRUE(a.items()[2].is_null());
    EXPECT_EQ(a.items()[3].text(), "x");
    EXPECT_TRUE(a.items()[4].is_object() && a.items()[4].member_count() == 0);
    EXPECT_TRUE(a.items()[5].is_array() && a.items()[5].items().empty());
    EXPECT_EQ(v.find("b")->find("c")->text(), "1");
}

TEST(JsonReader, StringEscapes) {
    struct row {
        const char* text;
        // A std::string rather than a plain pointer, because one row expects a NUL inside the text
        // and a pointer would end there.
        std::string expected;
    };
    const row rows[] = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u00e9\u4E2D")", "\xC3\xA9\xE4\xB8\xAD"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("a\u0000b")", std::string("a\0b", 3)},
        {"\"\xC3\xA9\xF4\x8F\xBF\xBF\x7F\"", "\xC3\xA9\xF4\x8F\xBF\xBF\x7F"},  // raw UTF-8 and DEL pass
    };
    for (const row& r : rows) {
        value v = parse_ok(r.text);
        EXPECT_EQ(v.text(), r.expected) << r.text;
    }
}

TEST(JsonReader, DuplicateNamesKeepFirstPlaceAndLastValue) {
    // The names a, b and c take places 0, 1 and 2. The second "a" overwrites place 0 with 3 and
    // the second "b" overwrites place 1 with an object, so the order stays a, b, c.
    value v = parse_ok(R"({"a": 1, "b": 2, "a": 3, "c": 4, "b": {"x": 5}})");
    EXPECT_EQ(names_of(v), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(v.member_value(0).text(), "3");
    EXPECT_TRUE(v.member_value(1).is_object());
    EXPECT_EQ(v.member_value(2).text(), "4");

    // Large objects go through the hash index: same outcome.
    std::string big = "{";
    // Gives k0 to k99 at indexes 0 to 99. Of the three members added next, k3 and k99 replace
    // earlier values and only "end" is new, which makes 101 members with "end" at index 100.
    for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    big += "\"k3\": \"again\", \"k99\": null, \"end\": true}";
    value b = parse_ok(big);
    ASSERT_EQ(names_of(b).size(), 101u);
    ASSERT_EQ(b.member_count(), 101u);
    EXPECT_EQ(b.name(3), "k3");
    EXPECT_EQ(b.member_value(3).text(), "again");
    EXPECT_TRUE(b.member_value(99).is_null());
    EXPECT_EQ(b.name(100), "end");
}

TEST(JsonReader, ByteOrderMarkSkipped) {
    // The mark is dropped before parsing and does not count towards the column: a second mark is
    // reported at column 1 in the error table below.
    value v = parse_ok("\xEF\xBB\xBF{\"a\": 1}");
    EXPECT_EQ(names_of(v), (std::vector<std::string>{"a"}));
}

TEST(JsonReader, NestingLimit) {
    // The limit is inclusive: 512 levels pass, and the 513th bracket is refused at its own
    // position, column 513.
    EXPECT_TRUE(parse(nested_arrays(512)).ok);
    parse_result deep = parse(nested_arrays(513));
    EXPECT_FALSE(deep.ok);
    EXPECT_EQ(deep.error, "nested more than 512 levels at line 1, column 513");

    std::string objects;
    for (int i = 0; i < 513; ++i) objects += "{\"a\":";
    objects += "1" + std::string(513, '}');
    // rfind with start 0 can match only at index 0, so this is a prefix test. The position is left
    // out because each level takes five characters here, which puts it elsewhere than in the array
    // case.
    EXPECT_EQ(parse(objects).error.rfind("nested more than 512 levels", 0), 0u);

    // Far deeper input must fail cleanly, not exhaust the stack.
    EXPECT_FALSE(parse(std::string(1000000, '[')).ok);
}

TEST(JsonReader, Errors) {
    struct row {
        std::string text;
        const char* error;
    };
    const row rows[] = {
        {"", "no JSON value (empty text)"},
        {"  \n ", "no JSON value (empty text)"},
        {"{\"a\": 1} x", "not valid JSON at line 1, column 10"},
        {"[1]]", "not valid JSON at line 1, column 4"},
        {"01", "not valid JSON at line 1, column 2"},
        {"[-01]", "not valid JSON at line 1, column 4"},
        {"{'a': 1}", "not valid JSON at line 1, column 2"},
        {"\"a\tb\"", "not valid JSON at line 1, column 3"},
        {"\"a\nb\"", "not valid JSON at line 1, column 3"},
        {"\"abc", "not valid JSON at line 1, column 5"},
        {"\"\\x\"", "not valid JSON at line 1, column 3"},
        {"\"\\u12g4\"", "not valid JSON at line 1, column 6"},
        {"[1,]", "not valid JSON at line 1, column 4"},
        {"{\"a\" 1}", "not valid JSON at line 1, column 6"},
        {"{\"a\": 1,}", "not valid JSON at line 1, column 9"},
        {"[1.]", "not valid JSON at line 1, column 4"},
        {"[.5]", "not valid JSON at line 1, column 2"},
        {"[1e]", "not valid JSON at line 1, column 4"},
        {"[+1]", "not valid JSON at line 1, column 2"},
        {"-NaN", "not valid JSON at line 1, column 2"},
        {"nul", "not valid JSON at line 1, column 1"},
        {"True", "not valid JSON at line 1, column 1"},
        {"[1\f]", "not valid JSON at line 1, column 3"},
        {"{\n  \"a\": 1,\n  \"\xC3\xA9\": x\n}", "not valid JSON at line 3, column 8"},
        {"\"\\ud800\"", "unpaired surrogate escape at line 1, column 2"},
        {"\"\\ud800x\"", "unpaired surrogate escape at line 1, column 2"},
        {"\"\\ud800\\u0041\"", "unpaired surrogate escape at line 1, column 2"},
        {"\"ab\\udc00\"", "unpaired surrogate escape at line 1, column 4"},
        {"\"\xFF\"", "not valid UTF-8 at line 1, column 2"},
        {"\"\xC0\xAF\"", "not valid UTF-8 at line 1, column 2"},          // overlong "/"
        {"\"\xE0\x80\xAF\"", "not valid UTF-8 at line 1, column 2"},      // overlong, 3 bytes
        {"\"\xED\xA0\x80\"", "not valid UTF-8 at line 1, column 2"},      // encoded surrogate
        {"\"\xF4\x90\x80\x80\"", "not valid UTF-8 at line 1, column 2"},  // above U+10FFFF
        {"\"\xC3\"", "not valid UTF-8 at line 1, column 2"},              // cut sequence
        {"\"abcdefghij\xC3", "not valid UTF-8 at line 1, column 12"},     // cut at the end
        {"[\"\xC3\xA9\", \"\x80\"]", "not valid UTF-8 at line 1, column 8"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "not valid JSON at line 1, column 1"},  // only one mark is skipped
    };
    for (const row& r : rows) {
        parse_result res = parse(r.text);
        EXPECT_FALSE(res.ok) << r.text;
        EXPECT_EQ(res.error, r.error) << r.text;
    }
}

TEST(JsonReader, LargeInputsStayLinear) {
    // 200000 members with every name given twice: a scan per member would take minutes.
    std::string text = "{";
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 200000; ++i) text += "\"member" + std::to_string(i) + "\": " + std::to_string(round) + ",";
    // Turns the last comma into the closing brace. The second round repeats each name with value
    // 1, so 200000 members remain and all hold the later value.
    text.back() = '}';
    parse_result r = parse(text);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(names_of(r.doc).size(), 200000u);
    EXPECT_EQ(r.doc.name(123456), "member123456");
    EXPECT_EQ(r.doc.member_value(123456).text(), "1");

    // A long string body with escapes spread through it.
    std::string body(4 << 20, 'x');
    // Each step overwrites two bytes with a \n escape. The last i is 4194000 in a body of 4194304
    // bytes, so i + 1 stays inside.
    for (std::size_t i = 0; i < body.size(); i += 1000) body[i] = '\\', body[i + 1] = 'n';
    parse_result s = parse("\"" + body + "\"");
    ASSERT_TRUE(s.ok) << s.error;
    // Each escape shrinks from two bytes to one. There are 4194304 / 1000 + 1 = 4195 of them,
    // counting the one at index 0, so 4190109 bytes remain.
    EXPECT_EQ(s.doc.text().size(), body.size() - body.size() / 1000 - 1);
}

}  // namespace
}  // namespace folvane::json
