#pragma once
// The decoded form of a service answer.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folvane::json {

enum class kind : unsigned char { null, boolean, integer, floating, string, array, object };

class value {
public:
    value() = default;  // null

    kind type() const { return type_; }
    bool is_null() const { return type_ == kind::null; }
    bool is_boolean() const { return type_ == kind::boolean; }
    bool is_integer() const { return type_ == kind::integer; }
    bool is_floating() const { return type_ == kind::floating; }
    bool is_string() const { return type_ == kind::string; }
    bool is_array() const { return type_ == kind::array; }
    bool is_object() const { return type_ == kind::object; }

    bool boolean() const { return boolean_; }        // kind::boolean
    double number() const { return number_; }        // kind::floating
    // kind::string: its UTF-8 text; kind::integer: the exact decimal digits ("-" when negative,
    // never "-0"); "" for the other kinds.
    std::string_view text() const { return text_; }

    // Array elements; empty for the other kinds.
    std::span<const value> items() const;
    std::span<value> items();
    // Appends to an array.
    void push_back(value v);

    // Object members in received order; 0 for the other kinds.
    std::size_t member_count() const;
    std::string_view name(std::size_t i) const;
    const value& member_value(std::size_t i) const;
    value& member_value(std::size_t i);
    // Members by name; nullptr when absent or when this is not an object.
    const value* find(std::string_view name) const;
    value* find(std::string_view name);
    // Replaces the member's value in place, or appends the member when absent.
    void set(std::string_view name, value v);

private:
    friend value make_bool(bool);
    friend value make_integer(std::string);
    friend value make_float(double);
    friend value make_string(std::string);
    friend value make_array(std::vector<value>);
    friend value make_object();
    friend value make_object(std::vector<std::string>, std::vector<value>);

    kind type_ = kind::null;
    bool boolean_ = false;
    double number_ = 0.0;
    std::string text_;
    std::vector<value> items_;        // array elements, or object member values
    std::vector<std::string> names_;  // object member names, parallel to items_
};

value make_null();
value make_bool(bool b);
value make_integer(std::string digits);
value make_float(double d);
value make_string(std::string s);
value make_array(std::vector<value> items = {});
value make_object();
// An object from parallel lists of unique names and their values (for the reader).
value make_object(std::vector<std::string> names, std::vector<value> values);

}  // namespace folvane::json
