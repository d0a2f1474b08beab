/*
 * Implements the storage of a 16-byte value, whose last byte tells the kind and whether a heap
 * block is owned. Moves carry the raw bytes over and turn the source into null, so a block has one
 * owner, while copies duplicate the whole tree. Container blocks are reached through builder, and
 * an empty container may have no block at all. The make functions start from a null value and fill
 * it in.
 */
#include "json/value.h"

#include "json/value_builder.h"

namespace folvane::json {

using detail::block_header;
using detail::builder;
using detail::member;

// Overwrites the bytes without freeing anything, so the value must not own a block. 14 bytes still
// fit inline; 15 go to the heap.
void value::assign_text(kind k, std::string_view s) {
    if (s.size() <= inline_capacity) {
        std::memcpy(raw_, s.data(), s.size());
        raw_[inline_size_at] = static_cast<unsigned char>(s.size());
        raw_[tag_at] = static_cast<unsigned char>(k);
        return;
    }
    // Only 48 bits are kept for the length. This check and the allocation come before any write to
    // raw_, so a throw leaves the value null.
    if (s.size() >> 48 != 0) throw std::length_error("JSON text too large");
    char* heap = static_cast<char*>(::operator new(s.size()));
    std::memcpy(heap, s.data(), s.size());
    set_pointer(heap);
    // A length of 5 GiB, 0x140000000, is stored as low 0x40000000 and high 1; long_size joins them
    // again.
    auto low = static_cast<std::uint32_t>(s.size());
    auto high = static_cast<std::uint16_t>(s.size() >> 32);
    std::memcpy(raw_ + 8, &low, sizeof low);
    std::memcpy(raw_ + 12, &high, sizeof high);
    raw_[tag_at] = static_cast<unsigned char>(k) | long_text_bit | owns_bit;
}

// Call only when owns_bit is set. The bytes still hold the old pointer afterwards, so the caller
// must overwrite them or be ending the value's life. Child destructors call this again for nested
// blocks, one level of recursion per level of nesting.
void value::release() noexcept {
    if (raw_[tag_at] & long_text_bit) {
        ::operator delete(pointer());
    } else if (is_array()) {
        block_header* h = builder::block(*this);
        value* items = builder::elements<value>(h);
        for (std::uint32_t i = 0; i < h->count; ++i) items[i].~value();
        ::operator delete(h);
    } else {
        block_header* h = builder::block(*this);
        member* members = builder::elements<member>(h);
        for (std::uint32_t i = 0; i < h->count; ++i) members[i].~member();
        ::operator delete(h);
    }
}

value::value(const value& other) {
    // Without a block the 16 bytes are the whole value: null, booleans, doubles, inline texts and
    // containers that have no block.
    if (!(other.raw_[tag_at] & owns_bit)) {
        std::memcpy(raw_, other.raw_, sizeof raw_);
        return;
    }
    if (other.raw_[tag_at] & long_text_bit) {
        assign_text(other.type(), other.text());
        return;
    }
    // Built in a local first, so that a failed allocation deep inside frees what was copied.
    value copy;
    std::size_t count = builder::count(other);
    if (other.is_array()) {
        builder::start_array(copy, count);
        const value* from = builder::elements<value>(builder::block(other));
        value* to = builder::elements<value>(builder::block(copy));
        block_header* h = builder::block(copy);
        for (std::size_t i = 0; i < count; ++i) {
            new (&to[i]) value(from[i]);
            // Counted only once the element is complete, so if a later copy throws, the destructor
            // of the local destroys just the finished ones.
            ++h->count;
        }
    } else {
        builder::start_object(copy, count);
        const member* from = builder::elements<member>(builder::block(other));
        member* to = builder::elements<member>(builder::block(copy));
        block_header* h = builder::block(copy);
        for (std::size_t i = 0; i < count; ++i) {
            new (&to[i]) member{from[i].name, from[i].val};
            ++h->count;
        }
    }
    // The block changes owner here; the local must become null, or its destructor would free the
    // block now in use.
    std::memcpy(raw_, copy.raw_, sizeof raw_);
    copy.become_null();
}

value& value::operator=(const value& other) {
    // The copy is finished before the old content is freed, so a throw leaves this value
    // unchanged, and copying from inside its own tree works.
    if (this != &other) *this = value(other);
    return *this;
}

value& value::operator=(value&& other) noexcept {
    if (this == &other) return *this;
    // `other` may live inside this value's own tree: take it out before freeing the tree.
    unsigned char taken[sizeof raw_];
    std::memcpy(taken, other.raw_, sizeof raw_);
    other.become_null();
    // If other sat in this tree it is null by now, so release does not free the block that taken
    // refers to.
    if (raw_[tag_at] & owns_bit) release();
    std::memcpy(raw_, taken, sizeof raw_);
    return *this;
}

double value::number() const {
    // Integers are not converted: an integer 5 gives 0.0 here, and its digits come from text().
    if (type() != kind::floating) return 0.0;
    double d;
    std::memcpy(&d, raw_, sizeof d);
    return d;
}

std::span<const value> value::items() const {
    // An empty array can have a null block, so the header must not be read before this test.
    if (!is_array() || builder::block(*this) == nullptr) return {};
    block_header* h = builder::block(*this);
    return {builder::elements<value>(h), h->count};
}

std::span<value> value::items() {
    if (!is_array() || builder::block(*this) == nullptr) return {};
    block_header* h = builder::block(*this);
    return {builder::elements<value>(h), h->count};
}

void value::push_back(value v) {
    if (!is_array()) return;
    // v is a separate value, made before the array can grow, so appending a copy of one of the
    // array's own elements works.
    builder::add_item(*this) = std::move(v);
}

std::size_t value::member_count() const { return is_object() ? builder::count(*this) : 0; }

// Neither the kind nor the index is checked: i must be below member_count(). The same holds for
// member_value.
std::string_view value::name(std::size_t i) const {
    return builder::elements<member>(builder::block(*this))[i].name.text();
}

const value& value::member_value(std::size_t i) const {
    return builder::elements<member>(builder::block(*this))[i].val;
}

value& value::member_value(std::size_t i) { return builder::elements<member>(builder::block(*this))[i].val; }

const value* value::find(std::string_view name) const {
    if (!is_object() || builder::block(*this) == nullptr) return nullptr;
    block_header* h = builder::block(*this);
    const member* members = builder::elements<member>(h);
    // A linear scan comparing names byte for byte, so the cost grows with the number of members.
    for (std::uint32_t i = 0; i < h->count; ++i)
        if (members[i].name.text() == name) return &members[i].val;
    return nullptr;
}

value* value::find(std::string_view name) {
    // Casting const away is sound because this overload runs only on a non-const value.
    return const_cast<value*>(static_cast<const value&>(*this).find(name));
}

void value::set(std::string_view name, value v) {
    if (!is_object()) return;
    if (value* existing = find(name)) {
        *existing = std::move(v);
        return;
    }
    builder::add_member(*this, name) = std::move(v);
}

void value::reserve(std::size_t n) {
    // Never shrinks: a request within the present capacity changes nothing.
    if (n <= builder::capacity(*this)) return;
    if (is_array()) builder::reallocate<value>(*this, n);
    else if (is_object()) builder::reallocate<member>(*this, n);
}

value make_null() { return value{}; }

value make_bool(bool b) {
    value v;
    v.raw_[0] = b ? 1 : 0;
    v.raw_[value::tag_at] = static_cast<unsigned char>(kind::boolean);
    return v;
}

// The digits are stored as given, without a check, in the same layout as a string.
value make_integer(std::string_view digits) {
    value v;
    v.assign_text(kind::integer, digits);
    return v;
}

value make_float(double d) {
    value v;
    std::memcpy(v.raw_, &d, sizeof d);
    v.raw_[value::tag_at] = static_cast<unsigned char>(kind::floating);
    return v;
}

value make_string(std::string_view s) {
    value v;
    v.assign_text(kind::string, s);
    return v;
}

value make_array(std::vector<value> items) {
    value v;
    builder::start_array(v, items.size());
    // Items are moved, so their heap blocks pass to the array without being copied.
    for (value& item : items) builder::add_item(v) = std::move(item);
    return v;
}

value make_object() {
    value v;
    // The tag alone makes an empty object; the other bytes stay zero, which reads as a null block.
    v.raw_[value::tag_at] = static_cast<unsigned char>(kind::object);
    return v;
}

value make_object(std::vector<std::string> names, std::vector<value> values) {
    value v;
    builder::start_object(v, names.size());
    // Names are not looked up first as in set, hence the need for unique ones. Names a and b with
    // the single value 1 give {'a': 1, 'b': None}; surplus values are ignored.
    for (std::size_t i = 0; i < names.size(); ++i)
        builder::add_member(v, names[i]) = i < values.size() ? std::move(values[i]) : value{};
    return v;
}

}  // namespace folvane::json
