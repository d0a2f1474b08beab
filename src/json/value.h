#pragma once
// The decoded form of a service answer.
//
// A value takes 16 bytes: short texts (strings and integer digits up to 14 bytes), numbers and
// booleans inline; a longer text in one heap block of its exact size; an array or an object as one
// pointer to a single heap block (a small header, then the elements), none when empty. Answers of
// hundreds of megabytes thus decode into a few times their size, not dozens.
//
// Bytes held per byte of text, with glibc's rounding of small blocks (32 bytes at least):
// [0,0,...] 8; [[],[],...] 5.3; [{"":0},...] 9.1; [[0],[0],...] 12; one-element arrays nested
// deeper approach 16, the worst shape; strings 2.7 at most; object members 32 bytes each.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folvane::json {

enum class kind : unsigned char { null, boolean, integer, floating, string, array, object };

namespace detail {
struct builder;
struct member;
}  // namespace detail

class value {
public:
    value() noexcept = default;  // null
    value(const value& other);   // deep copy
    value(value&& other) noexcept {
        std::memcpy(raw_, other.raw_, sizeof raw_);
        other.become_null();
    }
    value& operator=(const value& other);
    value& operator=(value&& other) noexcept;
    ~value() {
        if (raw_[tag_at] & owns_bit) release();
    }

    kind type() const { return static_cast<kind>(raw_[tag_at] & kind_mask); }
    bool is_null() const { return type() == kind::null; }
    bool is_boolean() const { return type() == kind::boolean; }
    bool is_integer() const { return type() == kind::integer; }
    bool is_floating() const { return type() == kind::floating; }
    bool is_string() const { return type() == kind::string; }
    bool is_array() const { return type() == kind::array; }
    bool is_object() const { return type() == kind::object; }

    bool boolean() const { return type() == kind::boolean && raw_[0] != 0; }  // kind::boolean
    double number() const;                                                    // kind::floating
    // kind::string: its UTF-8 text; kind::integer: the exact decimal digits ("-" when negative,
    // never "-0"); "" for the other kinds.
    std::string_view text() const {
        if (raw_[tag_at] & long_text_bit) return {static_cast<const char*>(pointer()), long_size()};
        return {reinterpret_cast<const char*>(raw_), raw_[inline_size_at]};
    }

    // Array elements; empty for the other kinds.
    std::span<const value> items() const;
    std::span<value> items();
    // Appends to an array; does nothing to the other kinds.
    void push_back(value v);

    // Object members in received order; 0 for the other kinds.
    std::size_t member_count() const;
    std::string_view name(std::size_t i) const;
    const value& member_value(std::size_t i) const;
    value& member_value(std::size_t i);
    // Members by name; nullptr when absent or when this is not an object.
    const value* find(std::string_view name) const;
    value* find(std::string_view name);
    // Replaces the member's value in place, or appends the member when absent; does nothing to
    // the other kinds.
    void set(std::string_view name, value v);

    // Room for n array elements or object members in all, so that appending up to there
    // allocates nothing; does nothing to the other kinds.
    void reserve(std::size_t n);

private:
    friend struct detail::builder;
    friend value make_bool(bool);
    friend value make_integer(std::string_view);
    friend value make_float(double);
    friend value make_string(std::string_view);
    friend value make_array(std::vector<value>);
    friend value make_object();
    friend value make_object(std::vector<std::string>, std::vector<value>);

    // Byte 15 holds the kind and two flags, byte 14 the length of an inline text (bytes 0 to 13).
    // A long text keeps its pointer in bytes 0 to 7 and its length in bytes 8 to 13; a container
    // its block pointer in bytes 0 to 7; a double its bits in bytes 0 to 7.
    static constexpr std::size_t tag_at = 15;
    static constexpr std::size_t inline_size_at = 14;
    static constexpr std::size_t inline_capacity = 14;
    static constexpr unsigned char kind_mask = 0x07;
    static constexpr unsigned char long_text_bit = 0x08;  // text in a heap block
    static constexpr unsigned char owns_bit = 0x10;       // a heap block to free

    void become_null() noexcept { std::memset(raw_, 0, sizeof raw_); }
    void release() noexcept;
    void* pointer() const {
        void* p;
        std::memcpy(&p, raw_, sizeof p);
        return p;
    }
    void set_pointer(void* p) { std::memcpy(raw_, &p, sizeof p); }
    std::size_t long_size() const {
        std::uint32_t low;
        std::uint16_t high;
        std::memcpy(&low, raw_ + 8, sizeof low);
        std::memcpy(&high, raw_ + 12, sizeof high);
        return static_cast<std::size_t>(high) << 32 | low;
    }
    // Makes this null value a text of the given kind, copying s.
    void assign_text(kind k, std::string_view s);

    alignas(8) unsigned char raw_[16] = {};
};

static_assert(sizeof(value) == 16, "a value must stay compact: it is most of a decoded answer's memory");

value make_null();
value make_bool(bool b);
value make_integer(std::string_view digits);
value make_float(double d);
value make_string(std::string_view s);
value make_array(std::vector<value> items = {});
value make_object();
// An object from parallel lists of unique names and their values.
value make_object(std::vector<std::string> names, std::vector<value> values);

}  // namespace folvane::json
