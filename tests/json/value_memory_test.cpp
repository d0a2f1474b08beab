// Memory of decoded documents: how much the values hold, and the peak while reading. Its own test
// program, since it replaces the global allocation functions to count.
//
// Each allocation is counted as glibc's malloc lays it out on 64-bit systems (8 bytes of header,
// 16-byte steps, 32 bytes at least; page-rounded blocks above its mmap threshold), so the figures
// are the memory a real run takes and do not depend on the allocator of a sanitizer build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "json/reader.h"

namespace {

std::size_t current_bytes = 0;
std::size_t peak_bytes = 0;

std::size_t malloc_footprint(std::size_t n) {
    if (n >= 128 * 1024) return (n + 16 + 4095) / 4096 * 4096;
    std::size_t chunk = (n + 8 + 15) / 16 * 16;
    return chunk < 32 ? 32 : chunk;
}

// Each block carries its requested size in front, for the deallocations that do not pass it.
constexpr std::size_t front = 16;

void* counted_new(std::size_t n) {
    void* p = std::malloc(n + front);
    if (p == nullptr) return nullptr;
    *static_cast<std::size_t*>(p) = n;
    current_bytes += malloc_footprint(n);
    if (current_bytes > peak_bytes) peak_bytes = current_bytes;
    return static_cast<char*>(p) + front;
}

void counted_delete(void* p) noexcept {
    if (p == nullptr) return;
    void* block = static_cast<char*>(p) - front;
    current_bytes -= malloc_footprint(*static_cast<std::size_t*>(block));
    std::free(block);
}

}  // namespace

void* operator new(std::size_t n) {
    if (void* p = counted_new(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = counted_new(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_new(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }

namespace folvane::json {
namespace {

struct footprint {
    double held;  // bytes held by the decoded value, per byte of text
    double peak;  // the most in use while reading, per byte of text
    std::size_t held_bytes;
};

footprint measure(const std::string& text, parse_result& out) {
    std::size_t before = current_bytes;
    peak_bytes = current_bytes;
    out = parse(text);
    EXPECT_TRUE(out.ok) << out.error;
    std::size_t held = current_bytes - before;
    return {static_cast<double>(held) / static_cast<double>(text.size()),
            static_cast<double>(peak_bytes - before) / static_cast<double>(text.size()), held};
}

// `[item,item,...]` of about `bytes` bytes.
std::string repeated(const std::string& item, std::size_t bytes) {
    std::string text = "[";
    text.reserve(bytes + item.size() + 2);
    while (text.size() < bytes) (text += item) += ',';
    text.back() = ']';
    return text;
}

TEST(JsonMemory, ArrayOfSmallIntegersTakesEightBytesPerByte) {
    std::string text = repeated("0", 8 << 20);  // 8 MiB of text, 4 million elements
    parse_result r;
    footprint f = measure(text, r);
    ASSERT_EQ(r.doc.items().size(), (text.size() - 1) / 2);
    EXPECT_LE(f.held, 8.01);
    EXPECT_LE(f.peak, 8.05);  // read straight into an array of the final size
    std::size_t before_free = current_bytes;
    r.doc = value{};
    EXPECT_EQ(before_free - current_bytes, f.held_bytes);  // everything given back
}

TEST(JsonMemory, OtherShapesStayWithinASmallFactor) {
    // Worst shapes known: a value takes 16 bytes, a non-empty container's block 8 bytes plus 16
    // per element (32 per member), and malloc rounds a small block up to 32 or 48 bytes.
    struct shape {
        const char* name;
        std::string text;
        double held;  // bound per byte of text
        double peak;  // bound per byte of text, above `held`
    };
    const std::size_t size = 512 << 10;
    std::string object = "{";
    for (int i = 0; object.size() < size; ++i) object += "\"k" + std::to_string(i) + "\":0,";
    object.back() = '}';
    std::string repeated_names = "{";
    while (repeated_names.size() < size) repeated_names += "\"a\":[0],\"b\":{},";
    repeated_names.back() = '}';
    const shape shapes[] = {
        // The counts read ahead take 4 bytes per container.
        {"one-element arrays", repeated("[0]", size), 12.01, 2.5},  // 16 + 32 per 4 bytes
        {"eight nested one-element arrays", repeated("[[[[[[[[0]]]]]]]]", size), 15.12, 2.5},  // 272 per 18
        {"one-member objects, empty name", repeated("{\"\":0}", size), 9.15, 2.5},  // 16 + 48 per 7
        {"one-member objects", repeated("{\"a\":0}", size), 8.01, 2.5},             // 16 + 48 per 8
        {"empty containers", repeated("[]", size), 5.34, 2.5},                      // 16 per 3
        {"15-byte strings", repeated("\"abcdefghijklmno\"", size), 2.67, 0.1},      // 16 + 32 per 18
        {"14-byte strings", repeated("\"abcdefghijklmn\"", size), 0.95, 0.1},       // 16 per 17
        // The name index takes at most 16 bytes per member while its object is read.
        {"large object", object, 4.01, 2.5},  // 32 per 8 bytes or more
        // Counted ahead with its repeated names, the object is first given room for all of them:
        // 32 bytes per 7.5, and 4 bytes per container counted ahead.
        {"two names given over and over", repeated_names, 0.01, 5.5},
    };
    for (const shape& s : shapes) {
        parse_result r;
        footprint f = measure(s.text, r);
        EXPECT_LE(f.held, s.held) << s.name;
        EXPECT_LE(f.peak, f.held + s.peak) << s.name;
        // Each array and object allocated at its exact size: as much as an exact deep copy.
        std::size_t before_copy = current_bytes;
        value copy = r.doc;
        EXPECT_EQ(current_bytes - before_copy, f.held_bytes) << s.name;
    }
}

TEST(JsonMemory, StructureInsideStringsDoesNotDisturbTheCounts) {
    // Brackets, commas and quotes inside strings, escaped quotes after runs of backslashes and
    // repeated names: the elements counted ahead must still be exact.
    const char* text = R"([",]", "[[{", "\\", "\\\"]", {"x,": "}]", "x,": ",,", "y": [",", "\\\\\"", []]},)"
                       R"( "\"", "\u005d", [[], {}, [0, ",", "]"]], ["\\\\", "a\"b,c"]])";
    parse_result r;
    footprint f = measure(text, r);
    ASSERT_EQ(r.doc.items().size(), 9u);
    EXPECT_EQ(r.doc.items()[4].member_count(), 2u);
    EXPECT_EQ(r.doc.items()[4].find("y")->items().size(), 3u);
    EXPECT_EQ(r.doc.items()[7].items()[2].items().size(), 3u);
    std::size_t before_copy = current_bytes;
    value copy = r.doc;
    EXPECT_EQ(current_bytes - before_copy, f.held_bytes);
}

}  // namespace
}  // namespace folvane::json
