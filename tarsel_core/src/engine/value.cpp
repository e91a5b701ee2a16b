/*
 * Implements key lookup and replacement for the insertion-ordered dictionary, the throwing element
 * accessors of Value, equality, and the expansion of flat number tables into nested arrays.
 * Lookups scan the entries linearly.
 */
#include "engine/value.h"

#include <stdexcept>

namespace tarsel {

void ValueDict::set(std::string key, Value value) {
    // Replacing in place keeps the key's first position: set a, set b, set a again leaves the
    // order a, b.
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    entries.emplace_back(std::move(key), std::move(value));
}

const Value* ValueDict::find(std::string_view key) const {
    for (const auto& [k, v] : entries)
        if (k == key) return &v;
    return nullptr;
}

Value* ValueDict::find(std::string_view key) {
    for (auto& [k, v] : entries)
        if (k == key) return &v;
    return nullptr;
}

const Value& Value::operator[](std::string_view key) const {
    const Value* found = as<ValueDict>().find(key);
    // as<ValueDict> throws std::bad_variant_access first when this is not a dictionary.
    if (!found) throw std::out_of_range("no key " + std::string(key));
    return *found;
}

const Value& Value::operator[](std::size_t index) const { return as<ValueArray>().at(index); }

// Entries are compared in order, so two dictionaries with the same pairs in a different order are
// unequal.
bool operator==(const ValueDict& a, const ValueDict& b) { return a.entries == b.entries; }

ValueArray NumberRows::expand() const {
    ValueArray out;
    out.reserve(rows());
    for (std::size_t r = 0; r < rows(); ++r) {
        ValueArray row;
        row.reserve(width);
        for (std::size_t c = 0; c < width; ++c) {
            const double v = values[r * width + c];
            // Example: width 3 and int_columns 0b101 turn the row 1, 2.5, 3 into int 1, float 2.5,
            // int 3; the c < 64 check keeps the shift in range, so columns past 63 are always
            // floats.
            if (c < 64 && (int_columns >> c & 1)) row.emplace_back(static_cast<std::int64_t>(v));
            else row.emplace_back(v);
        }
        out.emplace_back(std::move(row));
    }
    return out;
}

// std::variant equality compares the alternative first, so int 1 and float 1.0 are unequal.
bool operator==(const Value& a, const Value& b) { return a.v == b.v; }

}  // namespace tarsel
