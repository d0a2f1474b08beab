/*
 * Runs tables of inputs through the steps that turn a title and an ID from the service into one
 * file name. A title is first reduced to letters, digits and spaces, then a component is made
 * usable by the file system, and last both are combined as the naming mode asks. The calls share
 * no state, so rows can be added or reordered freely. Every row carries a label that is printed
 * when its comparison fails.
 */
#include "export/identifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace folvane::exporting {
namespace {

// The texts are std::string so that a row can hold a NUL byte, which a plain C string would end
// at.
struct text_case {
    const char* label;
    std::string input;
    std::string expected;
};

// Characters are dropped first and trailing spaces cut afterwards: "What now ?" becomes "What now
// " and then "What now". Spaces elsewhere are neither trimmed nor merged, so dropping "&" leaves
// two in a row. Some literals are split, as in "\xa0" "e", because a hex escape would otherwise
// swallow the hex digit after it.
TEST(Identifier, PrepareForFilename) {
    const std::vector<text_case> cases = {
        {"ampersand dropped, both spaces kept", "Help & FAQ", "Help  FAQ"},
        {"trailing punctuation and the spaces before it", "What now ?", "What now"},
        {"leading and inner runs of spaces stay", "  a   b  ", "  a   b"},
        {"ASCII punctuation and symbols", "a.b/c\\d:e*f?g\"h<i>j|k-l_m(n)o+p=q", "abcdefghijklmnopq"},
        {"tab, line breaks and no-break space", "a\tb\nc\rd\xc2\xa0" "e", "abcde"},
        {"combining acute dropped, precomposed kept", "e\xcc\x81 \xc3\xa9", "e \xc3\xa9"},
        {"superscript two kept", "x\xc2\xb2", "x\xc2\xb2"},
        {"circled digit one kept", "\xe2\x91\xa0", "\xe2\x91\xa0"},
        {"Roman numeral dropped", "Part \xe2\x85\xa0", "Part"},
        {"vulgar half dropped", "1\xc2\xbd", "1"},
        {"Arabic-Indic digit kept", "\xd9\xa3", "\xd9\xa3"},
        {"CJK kept", "\xe4\xb8\xad\xe6\x96\x87 \xe6\x96\x87\xe6\xa1\xa3", "\xe4\xb8\xad\xe6\x96\x87 \xe6\x96\x87\xe6\xa1\xa3"},
        {"modifier and titlecase letters kept", "\xca\xb0\xc7\x85", "\xca\xb0\xc7\x85"},
        {"emoji and zero-width space dropped", "ok\xf0\x9f\x98\x80\xe2\x80\x8b", "ok"},
        {"nothing left", "?!. ", ""},
        {"malformed bytes dropped", "a\xff" "b\xc3", "ab"},
    };
    for (const text_case& c : cases) EXPECT_EQ(prepare_for_filename(c.input), c.expected) << c.label;
}

// Each refused character becomes one underscore, so the length stays: "//" gives "__". Dots are
// replaced only when the whole name is "." or ".."; in "../x" the slash alone changes, which is
// enough to make it a single component. An empty text has nothing to replace and becomes "_".
TEST(Identifier, SafeComponent) {
    // The row with control characters gives its length, 11, because the text holds a NUL byte.
    const std::vector<text_case> cases = {
        {"empty", "", "_"},
        {"dot", ".", "_"},
        {"dot dot", "..", "__"},
        {"three dots are a name", "...", "..."},
        {"slash", "a/b", "a_b"},
        {"slashes only", "//", "__"},
        {"path climbing out", "../x", ".._x"},
        {"control characters", std::string("a\x01" "b\tc\nd\x1f" "e\0f", 11), "a_b_c_d_e_f"},
        {"DEL and non-ASCII untouched", "a\x7f\xc3\xa9", "a\x7f\xc3\xa9"},
        {"ordinary name", "Help  FAQ [15226]", "Help  FAQ [15226]"},
    };
    // The rule set is an argument, so the results do not depend on the system the tests run on.
    for (const text_case& c : cases)
        EXPECT_EQ(safe_component(c.input, fsutil::path_rules::posix), c.expected) << c.label;
}

// The underscore for a device name goes before the first dot: "Com1.tar.gz" gives "Com1_.tar.gz".
// Replacing a final dot or space can already be enough, as "AUX." becomes "AUX_", which is no
// device, and gets no second underscore.
TEST(Identifier, SafeComponentUnderWindowsRules) {
    const std::vector<text_case> cases = {
        {"POSIX rules hold too", "../x", ".._x"},
        {"Windows separators and reserved characters", "a\\b<c>d:e\"f|g?h*i", "a_b_c_d_e_f_g_h_i"},
        {"final dot", "Notes.", "Notes_"},
        {"final space", "Notes ", "Notes_"},
        {"dot dot stays two underscores", "..", "__"},
        {"device name", "CON", "CON_"},
        {"device name in another case, with an extension", "con.txt", "con_.txt"},
        {"numbered device, two extensions", "Com1.tar.gz", "Com1_.tar.gz"},
        {"printer port", "lpt9", "lpt9_"},
        {"not a device: COM0", "COM0", "COM0"},
        {"not a device: longer name", "CONSOLE", "CONSOLE"},
        {"device after a dot is not one", "x.CON", "x.CON"},
        {"final dot of a device name", "AUX.", "AUX_"},
        {"non-ASCII untouched", "caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const text_case& c : cases)
        EXPECT_EQ(safe_component(c.input, fsutil::path_rules::windows), c.expected) << c.label;
}

// Title and ID are JSON values because the service may send either as a string, a number or
// something else.
struct identifier_case {
    const char* label;
    std::string mode;
    json::value title;
    json::value id;
    std::string expected;
};

// Only the exact texts "title" and "title_id" bring in the title; any other mode falls back to the
// ID. Values that are not strings are used in their text form, so true gives "True" and null gives
// "None".
TEST(Identifier, ObjectIdentifierByMode) {
    // The ID does not go through the title's filter: "abc-12" and "-3" keep their hyphens. An
    // empty title alone becomes "_", but with title_id the brackets already make a name, so " [1]"
    // stays with its leading space.
    const std::vector<identifier_case> cases = {
        {"title_id", "title_id", json::make_string("Help & FAQ"), json::make_integer("15226"), "Help  FAQ [15226]"},
        {"title", "title", json::make_string("Help & FAQ?"), json::make_integer("15226"), "Help  FAQ"},
        {"id", "id", json::make_string("Help & FAQ"), json::make_integer("15226"), "15226"},
        {"unknown mode means id", "whatever", json::make_string("T"), json::make_integer("7"), "7"},
        {"mode compared with letter case", "Title", json::make_string("T"), json::make_integer("7"), "7"},
        {"mode compared with letter case (title_id)", "TITLE_ID", json::make_string("T"), json::make_integer("7"), "7"},
        {"empty mode means id", "", json::make_string("T"), json::make_integer("7"), "7"},
        {"string id used unchanged", "id", json::make_string("T"), json::make_string("abc-12"), "abc-12"},
        {"negative integer id", "id", json::make_string("T"), json::make_integer("-3"), "-3"},
        {"title without letters becomes _", "title", json::make_string("?!"), json::make_integer("1"), "_"},
        {"empty title keeps the bracketed id", "title_id", json::make_string(""), json::make_integer("1"), " [1]"},
        {"non-string title through its text form", "title", json::make_bool(true), json::make_integer("1"), "True"},
        {"null title", "title_id", json::make_null(), json::make_integer("1"), "None [1]"},
        {"integer title", "title", json::make_integer("2024"), json::make_integer("1"), "2024"},
        {"id with a slash made safe", "id", json::make_string("T"), json::make_string("../etc"), ".._etc"},
        {"id .. made safe", "id", json::make_string("T"), json::make_string(".."), "__"},
        {"empty id made safe", "id", json::make_string("T"), json::make_string(""), "_"},
        {"id with control character", "title_id", json::make_string("A"), json::make_string("1\n2"), "A [1_2]"},
        {"null id", "id", json::make_string("T"), json::make_null(), "None"},
    };
    for (const identifier_case& c : cases)
        EXPECT_EQ(object_identifier(c.mode, c.title, c.id), c.expected) << c.label;
}

}  // namespace
}  // namespace folvane::exporting
