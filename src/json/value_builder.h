#pragma once
// Inside the JSON value: the container blocks and the steps that fill them. Used by value.cpp and
// the reader only.
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>

#include "json/value.h"

namespace folvane::json::detail {

// An array block is this header and `capacity` values; an object block this header and
// `capacity` members. The first `count` are alive.
struct block_header {
    std::uint32_t count;
    std::uint32_t capacity;
};

struct member {
    value name;  // always a string
    value val;
};

static_assert(sizeof(block_header) == 8 && alignof(value) <= 8 && alignof(member) <= 8,
              "elements follow the header without padding");

constexpr std::size_t max_elements = UINT32_MAX;

struct builder {
    static block_header* block(const value& v) { return static_cast<block_header*>(v.pointer()); }

    template <class T>
    static T* elements(block_header* h) {
        return reinterpret_cast<T*>(reinterpret_cast<char*>(h) + sizeof(block_header));
    }

    template <class T>
    static std::size_t block_bytes(std::size_t capacity) {
        return sizeof(block_header) + capacity * sizeof(T);
    }

    // Makes the null value `v` an empty container of kind k with room for `capacity` elements;
    // a capacity of 0 allocates nothing.
    template <class T>
    static void start(value& v, kind k, std::size_t capacity) {
        v.raw_[value::tag_at] = static_cast<unsigned char>(k);
        if (capacity == 0) return;
        if (capacity > max_elements) throw std::length_error("JSON container too large");
        auto* h = static_cast<block_header*>(::operator new(block_bytes<T>(capacity)));
        h->count = 0;
        h->capacity = static_cast<std::uint32_t>(capacity);
        v.set_pointer(h);
        v.raw_[value::tag_at] |= value::owns_bit;
    }

    static void start_array(value& v, std::size_t capacity) { start<value>(v, kind::array, capacity); }
    static void start_object(value& v, std::size_t capacity) { start<member>(v, kind::object, capacity); }

    // Moves the elements of the container `v` into a block of exactly `capacity` slots
    // (at least its count; 0 only when empty).
    template <class T>
    static void reallocate(value& v, std::size_t capacity) {
        block_header* old = block(v);
        std::size_t count = old == nullptr ? 0 : old->count;
        if (capacity > max_elements) throw std::length_error("JSON container too large");
        block_header* fresh = nullptr;
        if (capacity != 0) {
            fresh = static_cast<block_header*>(::operator new(block_bytes<T>(capacity)));
            fresh->count = static_cast<std::uint32_t>(count);
            fresh->capacity = static_cast<std::uint32_t>(capacity);
            // Moving a value only copies its bytes and clears the source: nothing can throw here.
            for (std::size_t i = 0; i < count; ++i) {
                T& from = elements<T>(old)[i];
                new (&elements<T>(fresh)[i]) T(std::move(from));
                from.~T();
            }
        }
        if (old != nullptr) ::operator delete(old);
        v.set_pointer(fresh);
        if (fresh != nullptr) v.raw_[value::tag_at] |= value::owns_bit;
        else v.raw_[value::tag_at] &= static_cast<unsigned char>(~value::owns_bit);
    }

    template <class T>
    static T& append_slot(value& v) {
        block_header* h = block(v);
        if (h == nullptr || h->count == h->capacity) {
            std::size_t capacity = h == nullptr ? 0 : h->capacity;
            if (capacity == max_elements) throw std::length_error("JSON container too large");
            std::size_t grown = capacity < 4 ? 4 : capacity * 2;
            reallocate<T>(v, grown < max_elements ? grown : max_elements);
            h = block(v);
        }
        return elements<T>(h)[h->count];
    }

    // Appends a null element to the array `v` and returns it.
    static value& add_item(value& v) {
        value& slot = append_slot<value>(v);
        new (&slot) value();
        ++block(v)->count;
        return slot;
    }

    // Appends a member with a null value to the object `v`, without looking for an earlier one of
    // the same name, and returns its value.
    static value& add_member(value& v, std::string_view name) {
        member& slot = append_slot<member>(v);
        new (&slot) member();
        ++block(v)->count;
        slot.name.assign_text(kind::string, name);
        return slot.val;
    }

    static std::size_t count(const value& v) {
        block_header* h = block(v);
        return h == nullptr ? 0 : h->count;
    }

    static std::size_t capacity(const value& v) {
        block_header* h = block(v);
        return h == nullptr ? 0 : h->capacity;
    }

    // Gives back unused room of a container.
    static void fit(value& v) {
        if (count(v) == capacity(v)) return;
        if (v.is_array()) reallocate<value>(v, count(v));
        else reallocate<member>(v, count(v));
    }

    static void set_text(value& v, kind k, std::string_view s) { v.assign_text(k, s); }
};

}  // namespace folvane::json::detail
