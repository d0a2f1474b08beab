#include "json/value.h"

namespace folvane::json {

const value* value::find(std::string_view name) const {
    if (type != kind::object) return nullptr;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return &items[i];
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
    names.emplace_back(name);
    items.push_back(std::move(v));
}

value make_null() { return value{}; }

value make_bool(bool b) {
    value v;
    v.type = kind::boolean;
    v.boolean = b;
    return v;
}

value make_integer(std::string digits) {
    value v;
    v.type = kind::integer;
    v.text = std::move(digits);
    return v;
}

value make_float(double d) {
    value v;
    v.type = kind::floating;
    v.number = d;
    return v;
}

value make_string(std::string s) {
    value v;
    v.type = kind::string;
    v.text = std::move(s);
    return v;
}

value make_array(std::vector<value> items) {
    value v;
    v.type = kind::array;
    v.items = std::move(items);
    return v;
}

value make_object() {
    value v;
    v.type = kind::object;
    return v;
}

}  // namespace folvane::json
