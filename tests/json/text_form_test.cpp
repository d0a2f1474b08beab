/*
 * Checks how values are turned into display text, which is a different notation from JSON: True,
 * None, nan and single-quoted strings. text_form gives a string on its own unchanged, but writes
 * containers the way literal does, with the strings inside them quoted and escaped. Floats follow
 * the rules of format_float in both forms.
 */
#include "json/text_form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace folvane::json {
namespace {

TEST(JsonTextForm, FormatFloat) {
    struct row {
        double d;
        const char* text;
    };
    // The digits are the fewest that read back as the same double, so the smallest denormal is
    // 5e-324 and not 4.9e-324. Plain notation runs from 0.0001 up to just below 1e16:
    // 9999999999999998.0 is written out, while 1e16 and 1e-05 get an exponent with a sign and at
    // least two digits. Whole numbers in plain notation keep ".0", which tells them from integers.
    const row rows[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {123.456, "123.456"},
        {12345678.9, "12345678.9"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1e22, "1e+22"},
        {1e100, "1e+100"},
        {1e-05, "1e-05"},
        {-3.25e-07, "-3.25e-07"},
        {1.5e-100, "1.5e-100"},
        {1.2345678901234568e+17, "1.2345678901234568e+17"},
        {5e-324, "5e-324"},
        {1.5e-323, "1.5e-323"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const row& r : rows) EXPECT_EQ(format_float(r.d), r.text) << r.text;
}

TEST(JsonTextForm, ScalarsAsText) {
    EXPECT_EQ(text_form(make_string("it's \"x\"\n")), "it's \"x\"\n");  // strings unquoted, unescaped
    EXPECT_EQ(text_form(make_integer("-123456789012345678901234567890")), "-123456789012345678901234567890");
    EXPECT_EQ(text_form(make_bool(true)), "True");
    EXPECT_EQ(text_form(make_bool(false)), "False");
    EXPECT_EQ(text_form(make_null()), "None");
    EXPECT_EQ(text_form(make_float(2.0)), "2.0");
}

TEST(JsonTextForm, LiteralContainers) {
    value doc = make_object();
    doc.set("a", make_integer("1"));
    doc.set("b", make_array({make_bool(true), make_null(), make_float(1.5)}));
    doc.set("c", make_object());
    doc.set("d", make_array());
    doc.set("e", make_float(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(literal(doc), "{'a': 1, 'b': [True, None, 1.5], 'c': {}, 'd': [], 'e': nan}");
    // Containers in text form are literals; names are quoted like strings.
    value odd = make_object();
    odd.set("it's", make_string("x"));
    // The array makes the difference: "y" alone would come out bare, but inside a container it is
    // quoted.
    EXPECT_EQ(text_form(make_array({odd, make_string("y")})), "[{\"it's\": 'x'}, 'y']");
}

TEST(JsonTextForm, LiteralStringQuotingAndEscapes) {
    struct row {
        // Holds its length, so the row that begins with a NUL byte keeps all four of its bytes.
        std::string text;
        const char* literal;
    };
    const row rows[] = {
        {"abc", "'abc'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"it's \"x\"", "'it\\'s \"x\"'"},
        {"back\\slash", "'back\\\\slash'"},
        {"t\tn\nr\r", "'t\\tn\\nr\\r'"},
        {std::string("\x00\x01\x1f\x7f", 4), "'\\x00\\x01\\x1f\\x7f'"},
        {"\xC3\xA9\xE4\xB8\xAD", "'\xC3\xA9\xE4\xB8\xAD'"},    // é 中 printable
        {"\xF0\x9F\x98\x80", "'\xF0\x9F\x98\x80'"},            // U+1F600 printable
        {" ", "' '"},
        {"\xC2\xA0", "'\\xa0'"},                                // no-break space (Zs)
        {"\xC2\x85", "'\\x85'"},                                // Cc
        {"\xC2\xAD", "'\\xad'"},                                // soft hyphen (Cf)
        {"\xE2\x80\x8B", "'\\u200b'"},                          // Cf
        {"\xE2\x80\xA8", "'\\u2028'"},                          // Zl
        {"\xE2\x80\xA9", "'\\u2029'"},                          // Zp
        {"\xE3\x80\x80", "'\\u3000'"},                          // ideographic space (Zs)
        {"\xEE\x80\x80", "'\\ue000'"},                          // private use
        {"\xCD\xB8", "'\\u0378'"},                              // unassigned
        {"\xF4\x8F\xBF\xBF", "'\\U0010ffff'"},                  // unassigned above U+FFFF
        {"a\xFF" "b", "'a\\xffb'"},                             // stray byte shown as a byte
    };
    for (const row& r : rows) EXPECT_EQ(literal(make_string(r.text)), r.literal) << r.text;
}

}  // namespace
}  // namespace folvane::json
