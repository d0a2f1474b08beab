// libFuzzer target for the JSON reader: whatever it accepts must write back to text that reads
// back as the same document, in exactly the size announced ahead; the console forms must not fail.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_text.h"
#include "json/reader.h"
#include "json/text_form.h"

namespace {

using namespace folvane::json;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "json_reader_fuzz: %s\n", what);
    std::abort();
}

// Structural equality: objects as name -> value maps (the written text sorts names), floats by
// value with NaN equal to NaN and the sign of zero kept.
bool same(const value& a, const value& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case kind::null: return true;
        case kind::boolean: return a.boolean() == b.boolean();
        case kind::integer:
        case kind::string: return a.text() == b.text();
        case kind::floating:
            if (std::isnan(a.number()) || std::isnan(b.number())) return std::isnan(a.number()) && std::isnan(b.number());
            return a.number() == b.number() && std::signbit(a.number()) == std::signbit(b.number());
        case kind::array: {
            if (a.items().size() != b.items().size()) return false;
            for (std::size_t i = 0; i < a.items().size(); ++i)
                if (!same(a.items()[i], b.items()[i])) return false;
            return true;
        }
        case kind::object: {
            if (a.member_count() != b.member_count()) return false;
            auto sorted = [](const value& o) {
                std::vector<std::size_t> order(o.member_count());
                for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
                std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return o.name(x) < o.name(y); });
                return order;
            };
            std::vector<std::size_t> in_a = sorted(a), in_b = sorted(b);
            for (std::size_t k = 0; k < in_a.size(); ++k) {
                if (a.name(in_a[k]) != b.name(in_b[k])) return false;
                if (k > 0 && a.name(in_a[k]) == a.name(in_a[k - 1])) return false;  // names stay unique
                if (!same(a.member_value(in_a[k]), b.member_value(in_b[k]))) return false;
            }
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    parse_result first = parse(text);
    if (!first.ok) {
        if (first.error.empty() || !first.doc.is_null()) broken("a refused text without a reason or with a value");
        return 0;
    }
    (void)text_form(first.doc);
    (void)literal(first.doc);

    std::string written = to_json_text(first.doc);
    if (json_text_size(first.doc) != written.size()) broken("json_text_size differs from the written size");
    parse_result second = parse(written);
    if (!second.ok) broken("the written text does not read back");
    if (!same(first.doc, second.doc)) broken("the written text reads back as another document");
    if (to_json_text(second.doc) != written) broken("writing is not stable");

    // Copies are deep and equal; a moved-from value is null.
    value copy = first.doc;
    if (!same(copy, first.doc)) broken("a copy differs");
    value moved = std::move(copy);
    if (!copy.is_null() || !same(moved, first.doc)) broken("a move lost the value");
    return 0;
}
