#include "json/value.h"

namespace folvane::json {

std::span<const value> value::items() const {
    if (type_ != kind::array) return {};
    return items_;
}

std::span<value> value::items() {
    if (type_ != kind::array) return {};
    return items_;
}

void value::push_back(value v) { items_.push_back(std::move(v)); }

std::size_t value::member_count() const { return type_ == kind::object ? names_.size() : 0; }

std::string_view value::name(std::size_t i) const { return names_[i]; }

const value& value::member_value(std::size_t i) const { return items_[i]; }

value& value::member_value(std::size_t i) { return items_[i]; }

const value* value::find(std::string_view name) const {
    if (type_ != kind::object) return nullptr;
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return &items_[i];
    return nullptr;
}

value* value::find(std::string_view name) {
    return const_cast<value*>(static_cast<const value&>(*this).find(name));
}

void value::set(std::string_view name, value v) {
    if (value* existing = find(name)) {
        *existing = std::move(v);
        return;
    }
    names_.emplace_back(name);
    items_.push_back(std::move(v));
}

value make_null() { return value{}; }

value make_bool(bool b) {
    value v;
    v.type_ = kind::boolean;
    v.boolean_ = b;
    return v;
}

value make_integer(std::string digits) {
    value v;
    v.type_ = kind::integer;
    v.text_ = std::move(digits);
    return v;
}

value make_float(double d) {
    value v;
    v.type_ = kind::floating;
    v.number_ = d;
    return v;
}

value make_string(std::string s) {
    value v;
    v.type_ = kind::string;
    v.text_ = std::move(s);
    return v;
}

value make_array(std::vector<value> items) {
    value v;
    v.type_ = kind::array;
    v.items_ = std::move(items);
    return v;
}

value make_object() {
    value v;
    v.type_ = kind::object;
    return v;
}

value make_object(std::vector<std::string> names, std::vector<value> values) {
    value v;
    v.type_ = kind::object;
    v.names_ = std::move(names);
    v.items_ = std::move(values);
    return v;
}

}  // namespace folvane::json
