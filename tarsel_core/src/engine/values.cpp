/*
 * Converts between plain Values and the engine's opaque Variant and typed storage through the api
 * function tables. Writers build a typed engine value in a Slot, wrap it in a Variant and destroy
 * the temporary; readers unwrap a Variant into a temporary typed value, copy it out and destroy
 * it, recursing into arrays and dictionaries. Names are interned for the process behind a mutex.
 * The glue section implements the Conv conversions used by method glue: from_variant applies
 * strict type rules with numeric widening, from_ptr reads pointer-call storage directly, and the
 * to_ functions build into fresh storage before replacing the destination.
 */
#include "engine/values.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "engine/api.h"
#include "engine/binding.h"

namespace tarsel::gde {

namespace {

// Only the packed vector types below have a definition; a constant use with any other type cannot
// be evaluated and fails to build.
template <class Vec> constexpr VariantType packed_type();
template <> constexpr VariantType packed_type<PackedBytes>() { return type_packed_bytes; }
template <> constexpr VariantType packed_type<PackedInt32>() { return type_packed_int32; }
template <> constexpr VariantType packed_type<PackedInt64>() { return type_packed_int64; }
template <> constexpr VariantType packed_type<PackedFloat32>() { return type_packed_float32; }
template <> constexpr VariantType packed_type<PackedFloat64>() { return type_packed_float64; }
template <> constexpr VariantType packed_type<PackedStrings>() { return type_packed_strings; }

// The builtin size method takes no arguments and writes its result into size.
Int container_size(VariantType type, const void* container) {
    Int size = 0;
    api.types[type].size(const_cast<void*>(container), nullptr, &size, 0);
    return size;
}

void container_resize(VariantType type, void* container, std::size_t size) {
    const Int wanted = static_cast<Int>(size);
    const void* args[] = {&wanted};
    Int result = 0;
    api.types[type].resize(container, args, &result, 1);
    // The resize result code is not inspected; the size is read back instead, and a mismatch
    // becomes std::bad_alloc so callers' catch blocks destroy the half-built container.
    if (container_size(type, container) != wanted) throw std::bad_alloc();
}

// Reads a typed engine value out of a Variant of that type, then hands it to `read`.
template <class F>
auto with_typed(VariantType type, const void* variant, F read) {
    // Drop destroys the temporary on every exit, including when read throws on a nested value.
    Slot typed;
    api.types[type].from_variant(typed.bytes, const_cast<void*>(variant));
    struct Drop {
        VariantType type;
        Slot* slot;
        ~Drop() { destroy_typed(type, slot->bytes); }
    } drop{type, &typed};
    return read(static_cast<const void*>(typed.bytes));
}

// Builds a typed engine value with `write` and wraps it in a new Variant.
template <class F>
void to_variant(VariantType type, void* uninit_variant, F write) {
    Slot typed;
    // The writers used here destroy their own storage before rethrowing, so a throw needs no
    // cleanup at this level; on success the temporary is destroyed once it has been copied into
    // the Variant.
    write(static_cast<void*>(typed.bytes));
    api.types[type].to_variant(uninit_variant, typed.bytes);
    destroy_typed(type, typed.bytes);
}

}  // namespace

// Every Variant starts as nil, so the destructor always finds valid storage.
Variant::Variant() { api.variant_new_nil(slot_.bytes); }
Variant::~Variant() { api.variant_destroy(slot_.bytes); }
VariantType Variant::type() const { return api.variant_get_type(slot_.bytes); }

String::String(std::string_view text) { write_string(slot_.bytes, text); }
String::~String() { api.types[type_string].destroy(slot_.bytes); }

namespace {
// Names made for the process, by text; the engine never frees them and neither do we.
const void* kept_name(std::string_view text, bool latin1) {
    // The map is shared by callers on several threads, so access is serialized; it is allocated
    // and never deleted, so the names stay valid through static destruction.
    static std::mutex lock;
    static auto* names = new std::unordered_map<std::string, Slot*>;
    std::lock_guard guard(lock);
    // A repeated text finds the existing entry, and only the first request creates a StringName.
    auto [it, fresh] = names->try_emplace(std::string(text), nullptr);
    if (fresh) {
        it->second = new Slot;
        // ASCII text is byte-identical in Latin-1, so it takes the Latin-1 path; text with any
        // byte at or above 0x80, such as a UTF-8 accented letter, takes the UTF-8 path unless the
        // caller asked for Latin-1.
        const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        // The map key's c_str is used because it is null-terminated and never freed, which the
        // final 1, declaring the characters static, relies on.
        if (latin1 || ascii) api.string_name_new_with_latin1_chars(it->second->bytes, it->first.c_str(), 1);
        else api.string_name_new_with_utf8_chars_and_len(it->second->bytes, text.data(), static_cast<Int>(text.size()));
    }
    return it->second->bytes;
}
}  // namespace

// The argument must be null-terminated; it is always treated as Latin-1, whatever bytes it holds.
const void* static_string_name(const char* latin1) { return kept_name(latin1, true); }

const void* kept_string_name(std::string_view utf8) { return kept_name(utf8, false); }

std::string read_string(const void* string) {
    // The first call, with a null buffer, only measures the UTF-8 length; the second fills the
    // sized string, and a zero or negative length gives an empty string.
    const Int length = api.string_to_utf8_chars(string, nullptr, 0);
    std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) api.string_to_utf8_chars(string, text.data(), length);
    return text;
}

void write_string(void* uninit_string, std::string_view text) {
    api.string_new_with_utf8_chars_and_len2(uninit_string, text.data(), static_cast<Int>(text.size()));
}

std::string stringify(const void* variant) {
    Slot string;
    // variant_stringify writes a new String into uninitialized storage, which is destroyed once
    // its text is copied out.
    api.variant_stringify(variant, string.bytes);
    std::string text = read_string(string.bytes);
    api.types[type_string].destroy(string.bytes);
    return text;
}

std::string read_string_name(const void* string_name) {
    Slot variant;
    // The StringName is wrapped in a temporary Variant so that its text can be taken through
    // stringify.
    api.types[type_string_name].to_variant(variant.bytes, const_cast<void*>(string_name));
    std::string text = stringify(variant.bytes);
    api.variant_destroy(variant.bytes);
    return text;
}

void destroy_typed(VariantType type, void* value) {
    // A type with no destructor entry is left alone.
    if (PtrDestructor destroy = api.types[type].destroy) destroy(value);
}

// Types without a case below, such as Object, throw ConversionError, which aborts any enclosing
// array or dictionary read.
Value read_variant(const void* variant) {
    const VariantType type = api.variant_get_type(variant);
    switch (type) {
    case type_nil: return Value{};
    case type_bool: return with_typed(type, variant, [](const void* p) { return Value(*static_cast<const Bool*>(p) != 0); });
    case type_int: return with_typed(type, variant, [](const void* p) { return Value(*static_cast<const std::int64_t*>(p)); });
    case type_float: return with_typed(type, variant, [](const void* p) { return Value(*static_cast<const double*>(p)); });
    case type_string: return with_typed(type, variant, [](const void* p) { return Value(read_string(p)); });
    // A StringName comes back as plain text, so writing it back produces a String, not a
    // StringName.
    case type_string_name: return Value(stringify(variant));
    case type_dictionary: return with_typed(type, variant, [](const void* p) { return Value(read_dictionary(p)); });
    case type_array: return with_typed(type, variant, [](const void* p) { return Value(read_array(p)); });
    case type_packed_bytes: return with_typed(type, variant, [](const void* p) { return Value(read_packed<PackedBytes>(p)); });
    case type_packed_int32: return with_typed(type, variant, [](const void* p) { return Value(read_packed<PackedInt32>(p)); });
    case type_packed_int64: return with_typed(type, variant, [](const void* p) { return Value(read_packed<PackedInt64>(p)); });
    case type_packed_float32: return with_typed(type, variant, [](const void* p) { return Value(read_packed<PackedFloat32>(p)); });
    case type_packed_float64: return with_typed(type, variant, [](const void* p) { return Value(read_packed<PackedFloat64>(p)); });
    case type_packed_strings: return with_typed(type, variant, [](const void* p) { return Value(read_packed<PackedStrings>(p)); });
    default: throw ConversionError("a value of engine type " + std::to_string(type) + " has no plain form");
    }
}

void write_variant(void* uninit_variant, const Value& value) {
    // Each branch initializes uninit_variant exactly once; scalars go straight through to_variant
    // from a local copy.
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                api.variant_new_nil(uninit_variant);
            } else if constexpr (std::is_same_v<T, bool>) {
                Bool b = v ? 1 : 0;
                api.types[type_bool].to_variant(uninit_variant, &b);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                std::int64_t i = v;
                api.types[type_int].to_variant(uninit_variant, &i);
            } else if constexpr (std::is_same_v<T, double>) {
                double d = v;
                api.types[type_float].to_variant(uninit_variant, &d);
            } else if constexpr (std::is_same_v<T, std::string>) {
                to_variant(type_string, uninit_variant, [&](void* p) { write_string(p, v); });
            } else if constexpr (std::is_same_v<T, ValueArray>) {
                // Containers are first built as typed values and then wrapped, going through the
                // local to_variant helper.
                to_variant(type_array, uninit_variant, [&](void* p) { write_array(p, v); });
            } else if constexpr (std::is_same_v<T, ValueDict>) {
                to_variant(type_dictionary, uninit_variant, [&](void* p) { write_dictionary(p, v); });
            } else {
                to_variant(packed_type<T>(), uninit_variant, [&](void* p) { write_packed<T>(p, v); });
            }
        },
        value.v);
}

ValueArray read_array(const void* array) {
    const Int size = container_size(type_array, array);
    ValueArray out;
    out.reserve(static_cast<std::size_t>(size));
    // Elements are read through the const index and converted recursively.
    for (Int i = 0; i < size; ++i) out.push_back(read_variant(api.array_operator_index_const(array, i)));
    return out;
}

void write_array(void* uninit, const ValueArray& value) {
    // The array starts empty; resize then fills it with nil elements that are overwritten in
    // place.
    api.types[type_array].construct(uninit, nullptr);
    try {
        container_resize(type_array, uninit, value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            void* element = api.array_operator_index(uninit, static_cast<Int>(i));
            // The nil left by resize is destroyed first, because write_variant expects
            // uninitialized storage.
            api.variant_destroy(element);
            write_variant(element, value[i]);
        }
    } catch (...) {
        // On failure the partly built array is destroyed, leaving uninit uninitialized again
        // before the exception continues.
        destroy_typed(type_array, uninit);
        throw;
    }
}

ValueDict read_dictionary(const void* dictionary) {
    Slot keys;
    // The keys go into a temporary Array that Drop frees on every exit.
    api.types[type_array].construct(keys.bytes, nullptr);
    api.dictionary_keys(const_cast<void*>(dictionary), nullptr, keys.bytes, 0);
    struct Drop {
        Slot* keys;
        ~Drop() { destroy_typed(type_array, keys->bytes); }
    } drop{&keys};
    ValueDict out;
    const Int size = container_size(type_array, keys.bytes);
    for (Int i = 0; i < size; ++i) {
        const void* key = api.array_operator_index_const(keys.bytes, i);
        const VariantType key_type = api.variant_get_type(key);
        // Only String and StringName keys are accepted; an int key, for example, throws
        // ConversionError.
        if (key_type != type_string && key_type != type_string_name)
            throw ConversionError("a Dictionary key is not a String");
        std::string name = key_type == type_string ? with_typed(type_string, key, [](const void* p) { return read_string(p); })
                                                   : stringify(key);
        // set replaces on duplicate text, so two keys with the same text, such as a String and a
        // StringName, end as one entry holding the later value.
        out.set(std::move(name), read_variant(api.dictionary_operator_index_const(dictionary, key)));
    }
    return out;
}

void write_dictionary(void* uninit, const ValueDict& value) {
    api.types[type_dictionary].construct(uninit, nullptr);
    try {
        for (const auto& [name, item] : value.entries) {
            Slot key;
            write_variant(key.bytes, Value(name));
            // The index operator returns the Variant stored for the key; it is destroyed and then
            // rewritten in place.
            void* slot = api.dictionary_operator_index(uninit, key.bytes);
            api.variant_destroy(slot);
            write_variant(slot, item);
            // The key Variant is only needed for the lookup and is destroyed after each entry.
            api.variant_destroy(key.bytes);
        }
    } catch (...) {
        destroy_typed(type_dictionary, uninit);
        throw;
    }
}

template <class Vec>
Vec read_packed(const void* packed) {
    constexpr VariantType type = packed_type<Vec>();
    const Int size = container_size(type, packed);
    Vec out(static_cast<std::size_t>(size));
    // An empty container returns before element 0 is indexed.
    if (size == 0) return out;
    if constexpr (std::is_same_v<Vec, PackedStrings>) {
        for (Int i = 0; i < size; ++i) out[static_cast<std::size_t>(i)] = read_string(api.types[type].index_const(packed, i));
    } else {
        // Elements of the scalar packed types are contiguous, so one copy from element 0 moves
        // them all.
        std::memcpy(out.data(), api.types[type].index_const(packed, 0), out.size() * sizeof(typename Vec::value_type));
    }
    return out;
}

template <class Vec>
void write_packed(void* uninit, const Vec& value) {
    constexpr VariantType type = packed_type<Vec>();
    api.types[type].construct(uninit, nullptr);
    // An empty vector keeps the freshly constructed empty container and skips the resize.
    if (value.empty()) return;
    try {
        container_resize(type, uninit, value.size());
        if constexpr (std::is_same_v<Vec, PackedStrings>) {
            for (std::size_t i = 0; i < value.size(); ++i) {
                void* element = api.types[type].index(uninit, static_cast<Int>(i));
                // Each element is an empty String made by resize; it is destroyed before a new one
                // is written into its storage.
                destroy_typed(type_string, element);
                write_string(element, value[i]);
            }
        } else {
            std::memcpy(api.types[type].index(uninit, 0), value.data(), value.size() * sizeof(typename Vec::value_type));
        }
    } catch (...) {
        destroy_typed(type, uninit);
        throw;
    }
}

// Explicit instantiations let other translation units call these templates for every packed type.
#define TARSEL_PACKED(Vec) \
    template Vec read_packed<Vec>(const void*); \
    template void write_packed<Vec>(void*, const Vec&);
TARSEL_PACKED(PackedBytes)
TARSEL_PACKED(PackedInt32)
TARSEL_PACKED(PackedInt64)
TARSEL_PACKED(PackedFloat32)
TARSEL_PACKED(PackedFloat64)
TARSEL_PACKED(PackedStrings)
#undef TARSEL_PACKED

}  // namespace tarsel::gde

// ---- argument and result conversions of the method glue ------------------------------
// Variant arguments are taken as the engine's strict conversions allow: numbers and bools
// into one another, a StringName as a String; everything else must be the parameter's type.

namespace tarsel::glue {

using namespace gde;

namespace {

// Names used only in mismatch messages; an unlisted type reads as "another type".
const char* type_name(std::int32_t type) {
    switch (type) {
    case type_nil: return "null";
    case type_bool: return "bool";
    case type_int: return "int";
    case type_float: return "float";
    case type_string: return "String";
    case type_string_name: return "StringName";
    case type_object: return "Object";
    case type_dictionary: return "Dictionary";
    case type_array: return "Array";
    case type_packed_bytes: return "PackedByteArray";
    case type_packed_int32: return "PackedInt32Array";
    case type_packed_int64: return "PackedInt64Array";
    case type_packed_float32: return "PackedFloat32Array";
    case type_packed_float64: return "PackedFloat64Array";
    case type_packed_strings: return "PackedStringArray";
    default: return "another type";
    }
}

[[noreturn]] void mismatch(std::int32_t expected, std::int32_t got) {
    // The error carries the expected type and a message such as "expected int, got String".
    throw ArgumentError{expected, std::string("expected ") + type_name(expected) + ", got " + type_name(got)};
}

// Widens bool to 1.0 or 0.0, int to double (ints beyond 2^53 lose precision) and passes floats
// through; any other type is a mismatch reported against expected.
double number(const void* variant, std::int32_t expected) {
    switch (api.variant_get_type(variant)) {
    case type_bool: {
        Bool b = 0;
        api.types[type_bool].from_variant(&b, const_cast<void*>(variant));
        return b ? 1.0 : 0.0;
    }
    case type_int: {
        std::int64_t i = 0;
        api.types[type_int].from_variant(&i, const_cast<void*>(variant));
        return static_cast<double>(i);
    }
    case type_float: {
        double d = 0;
        api.types[type_float].from_variant(&d, const_cast<void*>(variant));
        return d;
    }
    default: mismatch(expected, api.variant_get_type(variant));
    }
}

std::int64_t integer(const void* variant) {
    const VariantType type = api.variant_get_type(variant);
    if (type == type_int) {
        std::int64_t i = 0;
        api.types[type_int].from_variant(&i, const_cast<void*>(variant));
        return i;
    }
    // A bool or float reaches the int through number; an int takes the exact path above and never
    // passes through double.
    const double d = number(variant, type_int);
    // The negated form also rejects NaN, for which both comparisons are false.
    if (!(d > -9.3e18 && d < 9.3e18)) throw ArgumentError{type_int, "the number does not fit an int"};
    // The cast truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<std::int64_t>(d);
}

std::int32_t narrow(std::int64_t v) {
    // Example: 3000000000 throws, while -5 passes unchanged.
    if (v < INT32_MIN || v > INT32_MAX)
        throw ArgumentError{type_int, "value " + std::to_string(v) + " is out of the 32-bit range"};
    return static_cast<std::int32_t>(v);
}

// The engine's variant-typed value of `type`, read with `read`; a type mismatch fails.
template <class F>
auto exact(const void* variant, VariantType type, F read) {
    const VariantType got = api.variant_get_type(variant);
    // Strict: no widening here, so an int Variant given for a String fails at once.
    if (got != type) mismatch(type, got);
    try {
        return with_typed(type, variant, read);
    } catch (const ConversionError& e) {
        // A nested ConversionError is rethrown as an ArgumentError naming the expected type.
        throw ArgumentError{type, e.what()};
    }
}

// Builds the result in fresh storage first, so that a failure leaves the engine's
// result untouched, then replaces it.
template <class F>
void replace_variant(void* ret, F build) {
    // The engine value is moved into ret by copying its bytes; fresh is not destroyed afterwards,
    // since ret now owns what was built there.
    Slot fresh;
    build(static_cast<void*>(fresh.bytes));
    api.variant_destroy(ret);
    std::memcpy(ret, fresh.bytes, variant_size);
}

template <class F>
void replace_typed(void* ret, VariantType type, std::size_t size, F build) {
    Slot fresh;
    build(static_cast<void*>(fresh.bytes));
    destroy_typed(type, ret);
    std::memcpy(ret, fresh.bytes, size);
}

}  // namespace

// bool, int, float ------------------------------------------------------------------
bool Conv<bool>::from_variant(const void* v) { return number(v, type_bool) != 0.0; }
// Pointer calls store bools as the engine's Bool, where any nonzero value means true.
bool Conv<bool>::from_ptr(const void* v) { return *static_cast<const Bool*>(v) != 0; }
void Conv<bool>::to_variant(void* ret, const bool& value) {
    replace_variant(ret, [&](void* p) { write_variant(p, Value(value)); });
}
void Conv<bool>::to_ptr(void* ret, const bool& value) { *static_cast<Bool*>(ret) = value ? 1 : 0; }

std::int64_t Conv<std::int64_t>::from_variant(const void* v) { return integer(v); }
std::int64_t Conv<std::int64_t>::from_ptr(const void* v) { return *static_cast<const std::int64_t*>(v); }
void Conv<std::int64_t>::to_variant(void* ret, const std::int64_t& value) {
    // Writing an int cannot fail, so ret is destroyed and written directly without fresh storage.
    api.variant_destroy(ret);
    std::int64_t copy = value;
    api.types[type_int].to_variant(ret, &copy);
}
void Conv<std::int64_t>::to_ptr(void* ret, const std::int64_t& value) { *static_cast<std::int64_t*>(ret) = value; }

// Pointer calls carry every int as 64 bits, whatever the metadata says.
std::int32_t Conv<std::int32_t>::from_variant(const void* v) { return narrow(integer(v)); }
// The 64-bit slot is narrowed, so an out-of-range pointer argument throws just as a Variant one
// does.
std::int32_t Conv<std::int32_t>::from_ptr(const void* v) { return narrow(*static_cast<const std::int64_t*>(v)); }
void Conv<std::int32_t>::to_variant(void* ret, const std::int32_t& value) { Conv<std::int64_t>::to_variant(ret, value); }
void Conv<std::int32_t>::to_ptr(void* ret, const std::int32_t& value) { *static_cast<std::int64_t*>(ret) = value; }

double Conv<double>::from_variant(const void* v) { return number(v, type_float); }
double Conv<double>::from_ptr(const void* v) { return *static_cast<const double*>(v); }
void Conv<double>::to_variant(void* ret, const double& value) {
    api.variant_destroy(ret);
    double copy = value;
    api.types[type_float].to_variant(ret, &copy);
}
void Conv<double>::to_ptr(void* ret, const double& value) { *static_cast<double*>(ret) = value; }

// Pointer calls carry every float as a double.
float Conv<float>::from_variant(const void* v) { return static_cast<float>(number(v, type_float)); }
// The double slot is narrowed to float, losing precision beyond float's 24-bit mantissa.
float Conv<float>::from_ptr(const void* v) { return static_cast<float>(*static_cast<const double*>(v)); }
void Conv<float>::to_variant(void* ret, const float& value) { Conv<double>::to_variant(ret, value); }
void Conv<float>::to_ptr(void* ret, const float& value) { *static_cast<double*>(ret) = value; }

// String ------------------------------------------------------------------------------
std::string Conv<std::string>::from_variant(const void* v) {
    // A StringName is taken by its text before the strict String check, which would otherwise
    // reject it.
    if (api.variant_get_type(v) == type_string_name) return stringify(v);
    return exact(v, type_string, [](const void* p) { return read_string(p); });
}
std::string Conv<std::string>::from_ptr(const void* v) { return read_string(v); }
void Conv<std::string>::to_variant(void* ret, const std::string& value) {
    replace_variant(ret, [&](void* p) { write_variant(p, Value(value)); });
}
void Conv<std::string>::to_ptr(void* ret, const std::string& value) {
    replace_typed(ret, type_string, string_size, [&](void* p) { write_string(p, value); });
}

// Variant -----------------------------------------------------------------------------
Value Conv<Value>::from_variant(const void* v) {
    try {
        // Any type read_variant supports is accepted; its failures report type_nil as the expected
        // type.
        return read_variant(v);
    } catch (const ConversionError& e) {
        throw ArgumentError{type_nil, e.what()};
    }
}
Value Conv<Value>::from_ptr(const void* v) { return from_variant(v); }
void Conv<Value>::to_variant(void* ret, const Value& value) {
    replace_variant(ret, [&](void* p) { write_variant(p, value); });
}
// A Variant return slot in a pointer call holds a Variant, so this is the same as to_variant.
void Conv<Value>::to_ptr(void* ret, const Value& value) { to_variant(ret, value); }

// Containers --------------------------------------------------------------------------
#define TARSEL_CONTAINER(T, TYPE, SIZE, READ, WRITE)                                                  \
    T Conv<T>::from_variant(const void* v) { return exact(v, TYPE, [](const void* p) { return READ(p); }); } \
    T Conv<T>::from_ptr(const void* v) {                                                              \
        try {                                                                                         \
            return READ(v);                                                                           \
        } catch (const ConversionError& e) {                                                          \
            throw ArgumentError{TYPE, e.what()};                                                      \
        }                                                                                             \
    }                                                                                                 \
    void Conv<T>::to_variant(void* ret, const T& value) {                                             \
        replace_variant(ret, [&](void* p) { write_variant(p, Value(value)); });                       \
    }                                                                                                 \
    void Conv<T>::to_ptr(void* ret, const T& value) {                                                 \
        replace_typed(ret, TYPE, SIZE, [&](void* p) { WRITE(p, value); });                            \
    }
// Each container gets a strict from_variant through exact, a from_ptr that reads the typed storage
// directly, and to_ functions that build into fresh storage; the size constant is the byte count
// moved into the destination.
TARSEL_CONTAINER(ValueDict, type_dictionary, dictionary_size, read_dictionary, write_dictionary)
TARSEL_CONTAINER(ValueArray, type_array, array_size, read_array, write_array)
TARSEL_CONTAINER(PackedBytes, type_packed_bytes, packed_array_size, read_packed<PackedBytes>, write_packed<PackedBytes>)
TARSEL_CONTAINER(PackedInt32, type_packed_int32, packed_array_size, read_packed<PackedInt32>, write_packed<PackedInt32>)
TARSEL_CONTAINER(PackedInt64, type_packed_int64, packed_array_size, read_packed<PackedInt64>, write_packed<PackedInt64>)
TARSEL_CONTAINER(PackedFloat32, type_packed_float32, packed_array_size, read_packed<PackedFloat32>, write_packed<PackedFloat32>)
TARSEL_CONTAINER(PackedFloat64, type_packed_float64, packed_array_size, read_packed<PackedFloat64>, write_packed<PackedFloat64>)
TARSEL_CONTAINER(PackedStrings, type_packed_strings, packed_array_size, read_packed<PackedStrings>, write_packed<PackedStrings>)
#undef TARSEL_CONTAINER

namespace {
// Copies value.size bytes from value.data into a new PackedByteArray, destroying it again if the
// resize fails.
void write_shared_bytes(void* uninit, const SharedBytes& value) {
    api.types[type_packed_bytes].construct(uninit, nullptr);
    // A zero size leaves the array empty without reading value.data.
    if (value.size == 0) return;
    try {
        container_resize(type_packed_bytes, uninit, value.size);
        std::memcpy(api.types[type_packed_bytes].index(uninit, 0), value.data, value.size);
    } catch (...) {
        destroy_typed(type_packed_bytes, uninit);
        throw;
    }
}
// Wraps the byte array in a new Variant through the shared to_variant helper.
void shared_bytes_variant(void* uninit_variant, const SharedBytes& value) {
    to_variant(type_packed_bytes, uninit_variant, [&](void* p) { write_shared_bytes(p, value); });
}
}  // namespace

void Conv<SharedBytes>::to_variant(void* ret, const SharedBytes& value) {
    // The destination Variant is replaced only after the new array is fully built.
    replace_variant(ret, [&](void* p) { shared_bytes_variant(p, value); });
}
void Conv<SharedBytes>::to_ptr(void* ret, const SharedBytes& value) {
    replace_typed(ret, type_packed_bytes, packed_array_size, [&](void* p) { write_shared_bytes(p, value); });
}

}  // namespace tarsel::glue
