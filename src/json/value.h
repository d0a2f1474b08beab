#pragma once
// The decoded form of a service answer.
#include <string>
#include <string_view>
#include <vector>

namespace folvane::json {

enum class kind { null, boolean, integer, floating, string, array, object };

struct value {
    kind type = kind::null;
    bool boolean = false;
    double number = 0.0;              // kind::floating
    std::string text;                 // kind::string (UTF-8), or kind::integer as exact decimal digits ("-" when negative, never "-0")
    std::vector<value> items;         // kind::array elements, or kind::object member values
    std::vector<std::string> names;   // kind::object member names, parallel to items, in received order

    bool is_object() const { return type == kind::object; }
    bool is_array() const { return type == kind::array; }
    bool is_string() const { return type == kind::string; }
    bool is_null() const { return type == kind::null; }

    // Object members by name; nullptr when absent or when this is not an object.
    const value* find(std::string_view name) const;
    value* find(std::string_view name);
    // Replaces the member's value in place, or appends the member when absent.
    void set(std::string_view name, value v);
};

value make_null();
value make_bool(bool b);
value make_integer(std::string digits);
value make_float(double d);
value make_string(std::string s);
value make_array(std::vector<value> items = {});
value make_object();

}  // namespace folvane::json
