/*
 * Builds documents by hand or by parsing and compares the written text byte for byte, in both the
 * indented and the one-line form. The expected strings fix the order of names, the escaping and
 * the spelling of numbers together, so a change to any of these shows up in several tests. The
 * last test sends text through reader and writer twice to show that the output settles after one
 * pass.
 */
#include "json/json_text.h"

#include <gtest/gtest.h>

#include <limits>

#include "json/reader.h"

namespace folvane::json {
namespace {

// Names are added out of order and must come out by byte value: "Z" (0x5A), "_" (0x5F), "a"
// (0x61), with a shorter name before a longer one that starts with it.
TEST(JsonText, WholeDocumentLayout) {
    value doc = make_object();
    doc.set("alpha", make_object());
    doc.find("alpha")->set("b", make_array());
    doc.find("alpha")->set("a", make_object());
    doc.set("Zeta", make_integer("1"));
    // The last character, U+1F600, needs a surrogate pair: less 0x10000 it is 0xF600, whose upper
    // ten bits 0x3D give d83d and lower ten 0x200 give de00. "/" stays as it is, while 0x7F is
    // escaped.
    doc.set("_x", make_string("a\"b\\c/d\n\r\t\b\f\x01\x7f\xC3\xA9\xF0\x9F\x98\x80"));
    // Integers are made from text, so thirty digits survive where a 64-bit number would not hold
    // them.
    doc.set("n", make_array({make_integer("123456789012345678901234567890"), make_integer("-5"),
                             make_float(1e16), make_float(1e-05), make_float(-0.0),
                             make_float(std::numeric_limits<double>::quiet_NaN()),
                             make_float(std::numeric_limits<double>::infinity()),
                             make_float(-std::numeric_limits<double>::infinity()), make_float(0.5),
                             make_bool(true), make_bool(false), make_null()}));
    doc.set("aa", make_array({make_array({make_integer("1")})}));
    doc.set("\xC3\xA9", make_integer("1"));
    doc.set("Z", make_integer("2"));
    doc.set("a", make_integer("3"));
    doc.set("e", make_array());
    doc.set("o", make_object());

    const char* expected = R"({
  "Z": 2,
  "Zeta": 1,
  "_x": "a\"b\\c/d\n\r\t\b\f\u0001\u007f\u00e9\ud83d\ude00",
  "a": 3,
  "aa": [
    [
      1
    ]
  ],
  "alpha": {
    "a": {},
    "b": []
  },
  "e": [],
  "n": [
    123456789012345678901234567890,
    -5,
    1e+16,
    1e-05,
    -0.0,
    NaN,
    Infinity,
    -Infinity,
    0.5,
    true,
    false,
    null
  ],
  "o": {},
  "\u00e9": 1
})";
    EXPECT_EQ(to_json_text(doc), expected);
    EXPECT_EQ(to_json_line(doc),
              R"({"Z":2,"Zeta":1,"_x":"a\"b\\c/d\n\r\t\b\f\u0001\u007f\u00e9\ud83d\ude00","a":3,"aa":[[1]],)"
              R"("alpha":{"a":{},"b":[]},"e":[],"n":[123456789012345678901234567890,-5,1e+16,1e-05,-0.0,NaN,)"
              R"(Infinity,-Infinity,0.5,true,false,null],"o":{},"\u00e9":1})");
}

TEST(JsonText, TopLevelScalarsAndEmpties) {
    struct row {
        value v;
        const char* text;
    };
    // The second string row takes the edges of the surrogate range: U+10000 gives d800 dc00 and
    // U+10FFFF gives dbff dfff. The row after it passes the length 4 because its first byte is
    // zero, where a plain literal would end.
    const row rows[] = {
        {make_object(), "{}"},
        {make_array(), "[]"},
        {make_string(""), "\"\""},
        {make_string("\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"), "\"\\uffff\\ud800\\udc00\\udbff\\udfff\""},
        {make_string(std::string("\0\x1f ~", 4)), "\"\\u0000\\u001f ~\""},
        {make_string("a\xFFz"), "\"a\\ufffdz\""},  // a stray byte still gives ASCII output
        {make_float(1.0), "1.0"},
        {make_float(1.2345678901234568e+17), "1.2345678901234568e+17"},
        {make_integer("0"), "0"},
    };
    for (const row& r : rows) EXPECT_EQ(to_json_text(r.v), r.text) << r.text;
}

TEST(JsonText, NamesSortedByCodePoint) {
    // "b" before "b\x7f" (prefix first), ASCII before U+00E9 before U+4E2D before U+1F600.
    parse_result r = parse(R"({"\ud83d\ude00": 1, "\u4e2d": 2, "\u00e9": 3, "b\u007f": 4, "b": 5, "B": 6})");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(to_json_text(r.doc), "{\n  \"B\": 6,\n  \"b\": 5,\n  \"b\\u007f\": 4,\n  \"\\u00e9\": 3,\n"
                                   "  \"\\u4e2d\": 2,\n  \"\\ud83d\\ude00\": 1\n}");
}

TEST(JsonText, ReadBackGivesSameDocument) {
    // "-0" is an integer here and comes back as 0, unlike the float -0.0, which keeps its sign.
    // The id is larger than 64 bits can hold, and 2.5e-7 gains a second exponent digit.
    const char* text = R"({"html_body": "<p>one\ntwo</p>", "id": 98765432109876543210, "list": [{"k": -0}, 2.5e-7]})";
    parse_result first = parse(text);
    ASSERT_TRUE(first.ok);
    std::string written = to_json_text(first.doc);
    EXPECT_NE(written.find("\"<p>one\\ntwo</p>\""), std::string::npos);
    parse_result second = parse(written);
    ASSERT_TRUE(second.ok) << second.error;
    // Compared with the first output and not with the source text, whose layout and number
    // spellings differ.
    EXPECT_EQ(to_json_text(second.doc), written);
    EXPECT_NE(written.find("98765432109876543210"), std::string::npos);
    EXPECT_NE(written.find("\"k\": 0"), std::string::npos);
    EXPECT_NE(written.find("2.5e-07"), std::string::npos);
}

}  // namespace
}  // namespace folvane::json
