// Plain values that cross the engine boundary: what method bodies take and return
// when the engine type is a Variant, Array or Dictionary. Knows nothing of the engine;
// the binding layer converts these to and from engine values in one place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarsel {

struct Value;

// An engine Array: an ordered list of values.
using ValueArray = std::vector<Value>;

// An engine Dictionary with String keys. Keeps insertion order, as the engine's
// Dictionary does, because several results promise their key order.
struct ValueDict {
    std::vector<std::pair<std::string, Value>> entries;

    // Replaces the value of an existing key in place, or appends the key.
    void set(std::string key, Value value);
    // Null when the key is absent.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    std::size_t size() const;
    bool empty() const;
};

// An engine Array of equally long Arrays of numbers (rows of a table), kept flat so that
// a result of many rows is built without one allocation per row. Bit c of `int_columns`
// makes column c engine ints (its values must be whole numbers within +-2^53); the other
// columns are floats.
struct NumberRows {
    std::size_t width = 0;
    std::uint64_t int_columns = 0;
    std::vector<double> values;  // row-major; a trailing partial row is never made

    std::size_t rows() const { return width == 0 ? 0 : values.size() / width; }
    // The same rows as an Array of Arrays.
    ValueArray expand() const;
    friend bool operator==(const NumberRows&, const NumberRows&) = default;
};

using PackedBytes = std::vector<std::uint8_t>;
using PackedInt32 = std::vector<std::int32_t>;
using PackedInt64 = std::vector<std::int64_t>;
using PackedFloat32 = std::vector<float>;
using PackedFloat64 = std::vector<double>;
using PackedStrings = std::vector<std::string>;

// The alternatives mirror the engine types used at the boundary; monostate is nil.
struct Value {
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string,
                                 ValueArray, ValueDict, PackedBytes, PackedInt32, PackedInt64,
                                 PackedFloat32, PackedFloat64, PackedStrings, NumberRows>;
    Storage v;

    Value() = default;
    Value(bool b) : v(b) {}
    Value(int i) : v(std::int64_t{i}) {}
    Value(std::int64_t i) : v(i) {}
    Value(double d) : v(d) {}
    Value(const char* s) : v(std::string(s)) {}
    Value(std::string s) : v(std::move(s)) {}
    Value(ValueArray a) : v(std::move(a)) {}
    Value(ValueDict d) : v(std::move(d)) {}
    Value(PackedBytes p) : v(std::move(p)) {}
    Value(PackedInt32 p) : v(std::move(p)) {}
    Value(PackedInt64 p) : v(std::move(p)) {}
    Value(PackedFloat32 p) : v(std::move(p)) {}
    Value(PackedFloat64 p) : v(std::move(p)) {}
    Value(PackedStrings p) : v(std::move(p)) {}
    Value(NumberRows r) : v(std::move(r)) {}

    bool is_nil() const { return std::holds_alternative<std::monostate>(v); }
    template <class T> bool is() const { return std::holds_alternative<T>(v); }
    // Throws std::bad_variant_access when the value holds another type.
    template <class T> const T& as() const { return std::get<T>(v); }
    template <class T> T& as() { return std::get<T>(v); }
    // Null when the value holds another type.
    template <class T> const T* get_if() const { return std::get_if<T>(&v); }

    // Dictionary member lookup; throws when this is not a dictionary or the key is absent.
    const Value& operator[](std::string_view key) const;
    // Array element; throws when this is not an array or the index is out of range.
    const Value& operator[](std::size_t index) const;

    friend bool operator==(const Value& a, const Value& b);
};

bool operator==(const ValueDict& a, const ValueDict& b);

inline std::size_t ValueDict::size() const { return entries.size(); }
inline bool ValueDict::empty() const { return entries.empty(); }

}  // namespace tarsel
