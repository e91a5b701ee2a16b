// Conversions between engine values (in their in-memory engine form, as pointer calls pass
// them, or inside a Variant) and the plain values of engine/value.h. Every conversion of
// the library lives here. Any thread, once load_api has run.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/gdextension.h"
#include "engine/value.h"

namespace tarsel::gde {

// An engine value that has no plain form, or a Variant of the wrong type.
struct ConversionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Engine storage big enough for any value type that is passed by pointer.
struct alignas(8) Slot {
    unsigned char bytes[variant_size] = {};
};

// Variant owned by C++ code: nil when made, destroyed when dropped.
class Variant {
public:
    Variant();
    ~Variant();
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    void* ptr() { return slot_.bytes; }
    const void* ptr() const { return slot_.bytes; }
    VariantType type() const;

private:
    Slot slot_;
};

// String owned by C++ code.
class String {
public:
    explicit String(std::string_view text);
    ~String();
    String(const String&) = delete;
    String& operator=(const String&) = delete;
    void* ptr() { return slot_.bytes; }

private:
    Slot slot_;
};

// A StringName made once and kept for the process; never destroyed. Any thread.
const void* static_string_name(const char* latin1);
// A StringName made from UTF-8 text, kept for the process (class and method names).
const void* kept_string_name(std::string_view utf8);

std::string read_string(const void* string);
void write_string(void* uninit_string, std::string_view text);
// Text of any Variant, by the engine's own value-to-text conversion.
std::string stringify(const void* variant);
// Text of a StringName.
std::string read_string_name(const void* string_name);

// Reads a Variant as a plain value; throws ConversionError for objects and other types
// without a plain form.
Value read_variant(const void* variant);
// Constructs a Variant in uninitialised storage.
void write_variant(void* uninit_variant, const Value& value);

// Typed forms, as pointer calls pass them. `read_*` take a constructed engine value;
// `write_*` construct into uninitialised storage.
ValueArray read_array(const void* array);
void write_array(void* uninit, const ValueArray& value);
// An Array of Arrays built from flat rows.
void write_rows(void* uninit, const NumberRows& rows);
ValueDict read_dictionary(const void* dictionary);
void write_dictionary(void* uninit, const ValueDict& value);
template <class Vec> Vec read_packed(const void* packed);
template <class Vec> void write_packed(void* uninit, const Vec& value);

// Destroys an engine value of the given type in place (nothing for bool, int, float).
void destroy_typed(VariantType type, void* value);

}  // namespace tarsel::gde
