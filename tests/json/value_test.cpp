/*
 * Exercises the value type on its own: storage of short and long texts, accessors on the wrong
 * kind, growth, and the ownership rules of copy, move and assignment. Documents are built with the
 * make_ functions or read with parse. Whole trees are compared through to_json_text, so a
 * difference at any depth shows up as a difference in text. The last test holds json_text_size to
 * the exact length that to_json_text writes.
 */
#include "json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/json_text.h"
#include "json/reader.h"

namespace folvane::json {
namespace {

value parse_ok(std::string_view text) {
    parse_result r = parse(text);
    EXPECT_TRUE(r.ok) << "text: " << text << " error: " << r.error;
    return r.doc;
}

TEST(JsonValue, TextsAroundTheInlineLimit) {
    // 14 bytes stay inside the value, 15 go to the heap: both must read back byte for byte.
    for (std::size_t n : {0u, 1u, 13u, 14u, 15u, 16u, 100u, 70000u}) {
        std::string s(n, 'x');
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
        // A NUL in the middle shows that the length is stored and not found by scanning. Lengths 0
        // and 1 are left without one.
        if (n > 2) s[n / 2] = '\0';
        value str = make_string(s);
        EXPECT_EQ(str.type(), kind::string);
        EXPECT_EQ(str.text(), s) << n;
        // One byte longer than the string above, so integers cross the inline limit a step
        // earlier: n = 13 gives 14 bytes and n = 14 gives 15. With n = 0 only "-" is left, which
        // make_integer has to keep as given, without checking for digits.
        std::string digits(n + 1, '9');
        digits[0] = '-';
        value integer = make_integer(digits);
        EXPECT_EQ(integer.type(), kind::integer);
        EXPECT_EQ(integer.text(), digits) << n;
        value copy = str;
        EXPECT_EQ(copy.text(), s);
        value moved = std::move(copy);
        EXPECT_EQ(moved.text(), s);
        EXPECT_TRUE(copy.is_null());  // NOLINT: a moved-from value is null
        EXPECT_EQ(copy.text(), "");
    }
}

TEST(JsonValue, AccessorsOnOtherKinds) {
    value s = make_string("abc");
    value f = make_float(2.5);
    value b = make_bool(true);
    value a = make_array({make_integer("1")});
    value o = make_object();
    o.set("k", make_null());
    EXPECT_EQ(f.number(), 2.5);
    EXPECT_TRUE(b.boolean());
    EXPECT_FALSE(make_bool(false).boolean());
    // Runs every accessor on the kinds it does not belong to. Each must give a neutral result,
    // zero, false, empty or nullptr, so callers may read a value before they check its kind. No
    // integer is in the list, because text() returns its digits and the is_string guard would not
    // exclude it.
    for (const value* v : {&s, &f, &b, &a, &o}) {
        if (!v->is_floating()) {
            EXPECT_EQ(v->number(), 0.0);
        }
        if (!v->is_boolean()) {
            EXPECT_FALSE(v->boolean());
        }
        if (!v->is_string()) {
            EXPECT_EQ(v->text(), "");
        }
        if (!v->is_array()) {
            EXPECT_TRUE(v->items().empty());
        }
        if (!v->is_object()) {
            EXPECT_EQ(v->member_count(), 0u);
            EXPECT_EQ(v->find("k"), nullptr);
        }
    }
    // Appending to the wrong kind changes nothing.
    s.push_back(make_null());
    s.set("k", make_null());
    EXPECT_EQ(s.text(), "abc");
    EXPECT_TRUE(make_array().items().empty());
    EXPECT_EQ(make_object().member_count(), 0u);
}

TEST(JsonValue, GrowingArraysAndObjects) {
    value a = make_array();
    value o = make_object();
    for (int i = 0; i < 1000; ++i) {
        a.push_back(make_string("item number " + std::to_string(i)));
        o.set("name" + std::to_string(i), make_integer(std::to_string(i)));
        // Runs after the member for i is added, so the object has i + 1 members each time round.
        // The last pass leaves "-999" at index 0.
        o.set("name0", make_integer(std::to_string(-i)));  // replaced in place, never appended
    }
    ASSERT_EQ(a.items().size(), 1000u);
    ASSERT_EQ(o.member_count(), 1000u);
    EXPECT_EQ(a.items()[999].text(), "item number 999");
    EXPECT_EQ(o.name(0), "name0");
    EXPECT_EQ(o.member_value(0).text(), "-999");
    EXPECT_EQ(o.name(777), "name777");
    EXPECT_EQ(o.find("name777")->text(), "777");

    value r = make_array();
    // Room is not size: after reserve(3) and one push_back the array has one element.
    r.reserve(3);
    r.push_back(make_bool(true));
    r.reserve(1);  // never shrinks
    ASSERT_EQ(r.items().size(), 1u);
    EXPECT_TRUE(r.items()[0].boolean());

    // Names and values are paired by position, and the given order is kept rather than sorted, so
    // "a" is at index 1.
    value from_lists = make_object({"b", "a"}, {make_integer("1"), make_string("x")});
    ASSERT_EQ(from_lists.member_count(), 2u);
    EXPECT_EQ(from_lists.name(1), "a");
    EXPECT_EQ(from_lists.find("a")->text(), "x");
}

TEST(JsonValue, CopiesAreDeepAndMovesEmptyTheSource) {
    value doc = parse_ok(R"({"list": [1, "a string longer than fourteen", {"x": [true]}], "n": null})");
    value copy = doc;
    // Changes the copy three levels down, inside an element and at the top. Storage shared at any
    // of these levels would alter doc, which is then compared with a fresh parse of the same text.
    copy.find("list")->items()[2].find("x")->push_back(make_integer("2"));
    copy.find("list")->items()[1] = make_string("changed");
    copy.set("n", make_float(1.5));
    EXPECT_EQ(to_json_text(doc), to_json_text(parse_ok(R"({"list": [1, "a string longer than fourteen", {"x": [true]}], "n": null})")));
    EXPECT_EQ(copy.find("list")->items()[2].find("x")->items().size(), 2u);

    value assigned;
    assigned = doc;
    EXPECT_EQ(to_json_text(assigned), to_json_text(doc));
    // Assignment that freed the old contents before reading the source would lose the value here.
    assigned = assigned;  // self-assignment keeps the value
    EXPECT_EQ(to_json_text(assigned), to_json_text(doc));

    value moved = std::move(assigned);
    EXPECT_TRUE(assigned.is_null());  // NOLINT
    EXPECT_EQ(to_json_text(moved), to_json_text(doc));
}

TEST(JsonValue, AssigningAPartOfItselfKeepsThePart) {
    value doc = parse_ok(R"({"a": {"b": ["long enough to live on the heap", 2]}})");
    value by_copy = doc;
    // The array assigned is owned by the tree it replaces, so it must be copied out before that
    // tree is freed.
    by_copy = *by_copy.find("a")->find("b");  // the source lives inside the target
    EXPECT_EQ(to_json_text(by_copy), "[\n  \"long enough to live on the heap\",\n  2\n]");
    // The same with a move: the string has to be taken out of the array before the tree around it
    // goes.
    doc = std::move(doc.find("a")->find("b")->items()[0]);
    EXPECT_EQ(doc.text(), "long enough to live on the heap");
}

TEST(JsonValue, DeepestDocumentsCopyAndFree) {
    // 512 is the deepest nesting the reader accepts, so this is the most that copying and freeing
    // have to handle for a parsed document.
    std::string arrays = std::string(512, '[') + "\"deep and long enough for the heap\"" + std::string(512, ']');
    std::string objects;  // 255 objects and 255 arrays in turn, then an empty object: 511 levels
    for (int i = 0; i < 255; ++i) objects += "{\"a\":[";
    objects += "{}";
    for (int i = 0; i < 255; ++i) objects += "]}";
    // Both doc and copy are destroyed at the end of each pass, so freeing is tested at full depth
    // as well as copying.
    for (const std::string& text : {arrays, objects}) {
        value doc = parse_ok(text);
        value copy = doc;
        EXPECT_EQ(to_json_text(copy), to_json_text(doc));
    }
}

TEST(JsonText, SizeMatchesTheWrittenText) {
    // Covers the places where the written length differs from the stored length: escapes,
    // multi-byte characters, floats whose form changes, and the indentation of nested and empty
    // containers.
    const char* documents[] = {
        "null", "true", "false", "0", "-123456789012345678901234567890", "1.5", "-0.0", "1e300", "5e-324",
        "NaN", "Infinity", "-Infinity", "\"\"", "[]", "{}", "[[]]", "{\"\": {}}",
        R"("plain \" \\ / \b \f \n \r \t \u0001 \u001f \u007f \u00e9 \u4e2d \ud83d\ude00 \uffff")",
        "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"",
        R"([1, [2, [3, [4, {"deep": [5, {}]}]]], [], {}, "x", -7, 0.25, true, false, null])",
        R"({"b": 1, "a": {"z": [1.25e-7, 12345678901234567], "y": "\u00e9"}, "": "", "\ud83d\ude00": [null]})",
    };
    for (const char* text : documents) {
        value doc = parse_ok(text);
        EXPECT_EQ(json_text_size(doc), to_json_text(doc).size()) << text;
    }
    // Stray bytes can only come from values built in code; each is written as one escape.
    value odd = make_object();
    // The count of 5 keeps the leading NUL, at which a plain literal would end. The bytes ED A0 80
    // have the shape of a three-byte character but encode a surrogate, so they are stray bytes
    // too.
    odd.set("k\xFF", make_array({make_string("a\xC3"), make_string(std::string("\0\x80\xED\xA0\x80", 5))}));
    EXPECT_EQ(json_text_size(odd), to_json_text(odd).size());
}

}  // namespace
}  // namespace folvane::json
