/*
 * Emulates the engine side of the extension interface inside a test process, so an extension
 * library can be loaded, initialized and driven without the engine. StandInEngine opens the
 * library and hands it get_proc as its function lookup. From then on, class registration, method
 * binds, variants, strings and objects pass through the functions in the anonymous namespace,
 * which all read and write one file-wide State. Values cross the boundary in the layouts described
 * below, and tests move between those layouts and plain Value trees with value_to_variant and
 * variant_to_value. Unanswered lookups are recorded rather than failing, and errors, prints,
 * window titles, frees and live objects are kept for tests to inspect. Only one engine can be
 * active at a time, because its constructor resets the shared state and points it at itself.
 */
#include "stand_in.h"

#ifdef _WIN32
#include <io.h>

#include "os/windows/win.h"
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace tarsel::test {

using namespace gde;

// ---- value representation ------------------------------------------------------------
// String: std::string* (null is empty). StringName: interned, never freed. Array and
// Dictionary: counted shared bodies. Packed arrays: {std::vector<T>*, unused}. Object:
// StandInObject*. A Variant: type, then one payload word.

struct SVariant {
    // Type code of the payload that follows; type_nil with a zero payload is the empty Variant.
    std::int32_t type;
    // Zeroed by every copy and conversion helper here, so no stray bytes remain in a Variant.
    std::int32_t pad;
    union {
        std::uint8_t b;
        std::int64_t i;
        double f;
        void* p;
    };
    // Trailing word that brings the struct to the interface's Variant size; it is zeroed on copy
    // and never read.
    std::uint64_t unused;
};
// Breaks the build if this layout drifts from the sizes the interface declares.
static_assert(sizeof(SVariant) == variant_size);
static_assert(sizeof(std::string*) == string_size);

// Shared body of an Array: copying the handle adds a reference, and typed_destroy frees the items
// when the count reaches zero.
struct SArray {
    int refs = 1;
    std::vector<SVariant> items;
};
// Entries stay in insertion order and are found by a linear scan with variant_equal, so a lookup
// costs one comparison per entry.
struct SDict {
    int refs = 1;
    std::vector<std::pair<SVariant, SVariant>> items;
};
// Typed form of a packed array: the owned vector, then a second word that is always left null.
template <class T>
struct SPacked {
    std::vector<T>* data;
    void* unused;
};
static_assert(sizeof(SPacked<int>) == packed_array_size);
static_assert(sizeof(SArray*) == array_size && sizeof(SDict*) == dictionary_size);

// Handle given to the extension for any object. base is the engine class it was constructed as;
// ext and instance are set once the extension attaches its own instance; token and binding hold a
// single instance binding; notifications records what the notification bind received.
struct StandInObject {
    std::string base;
    const RegisteredClass* ext = nullptr;
    void* instance = nullptr;
    // Used only when counted is set: ref and unref do nothing otherwise, so an uncounted object
    // lives until destroy_object is called on it.
    int refs = 0;
    bool counted = false;
    void* token = nullptr;
    void* binding = nullptr;
    bool has_binding = false;
    std::vector<std::int64_t> notifications;
};

// Everything the interface functions record, shared by the one active engine.
struct StandInEngine::State {
    StandInEngine* engine = nullptr;
    // Classes by name; pointers into this map stay valid until that class is erased, because
    // std::map never moves its nodes.
    std::map<std::string, RegisteredClass> classes;
    std::vector<std::string> log;
    std::vector<std::string> errors;
    std::vector<std::string> titles;
    std::vector<std::string> printed;
    // Names of interface functions, binds, constructors and other lookups that had no answer.
    std::vector<std::string> unknown;
    std::map<std::string, int> frees;
    // Every handle made by new_object, until destroy_object removes it.
    std::set<StandInObject*> live;
    std::map<std::string, StandInObject*> singletons;
    std::mutex lock;  // errors, frees and live objects may change on several threads
};

namespace {

// A single State for the process; the interface functions receive no engine pointer, so they reach
// it through this global.
StandInEngine::State state;

// Returns a stable address for one shared copy of text: equal texts give the same address, and set
// nodes never move, so a StringName can be that address and compared by it. The set is
// heap-allocated and never deleted, so names outlive static destruction.
const std::string* intern(const std::string& text) {
    static auto* names = new std::set<std::string>;
    static std::mutex lock;
    std::lock_guard guard(lock);
    return &*names->insert(text).first;
}

// A StringName is one word pointing at an interned std::string.
const std::string& name_text(const void* string_name) { return **static_cast<const std::string* const*>(string_name); }
// A String is one word holding an owned std::string pointer, where null reads as empty.
std::string string_text(const void* string) {
    const std::string* s = *static_cast<std::string* const*>(string);
    return s ? *s : std::string();
}

void destroy_object(StandInObject* object);
// Drops one reference and destroys the object when it reaches zero; null and uncounted objects are
// left alone.
void unref(StandInObject* object) {
    if (object && object->counted && --object->refs == 0) destroy_object(object);
}
void ref(StandInObject* object) {
    if (object && object->counted) ++object->refs;
}

void variant_destroy_impl(SVariant* v);
void variant_copy_impl(SVariant* dst, const SVariant* src);

// Packed element copy: plain numbers copy as they are.
template <class T>
void element_copy(T& dst, const T& src) {
    dst = src;
}
// String elements get a fresh heap copy, so each vector owns its own strings; a null element stays
// null.
void element_copy(std::string*& dst, std::string* const& src) { dst = src ? new std::string(*src) : nullptr; }
template <class T>
void element_destroy(T&) {}
// Only string elements own anything; numeric elements need no release.
void element_destroy(std::string*& s) { delete s; }

// Deep copy: the new vector owns copies of every element, so source and copy can be freed
// independently.
template <class T>
std::vector<T>* packed_copy(const std::vector<T>* src) {
    auto* out = new std::vector<T>(src->size());
    for (std::size_t i = 0; i < src->size(); ++i) element_copy((*out)[i], (*src)[i]);
    return out;
}
// Frees the owned elements and then the vector itself; a null vector is accepted and ignored.
template <class T>
void packed_delete(std::vector<T>* v) {
    if (!v) return;
    for (auto& e : *v) element_destroy(e);
    delete v;
}

// Dispatches a packed type code to its element type.
template <class F>
void with_packed(std::int32_t type, F f) {
    // The lambda receives a value of the element type only so it can name that type with decltype.
    // Any code that is not packed throws std::logic_error.
    switch (type) {
    case type_packed_bytes: f(std::uint8_t{}); break;
    case type_packed_int32: f(std::int32_t{}); break;
    case type_packed_int64: f(std::int64_t{}); break;
    case type_packed_float32: f(float{}); break;
    case type_packed_float64: f(double{}); break;
    // String elements are owned std::string pointers, the same word a String uses.
    case type_packed_strings: f(static_cast<std::string*>(nullptr)); break;
    default: throw std::logic_error("not a packed type");
    }
}
// Relies on the packed type codes running consecutively from bytes to strings.
bool is_packed(std::int32_t type) { return type >= type_packed_bytes && type <= type_packed_strings; }

// Typed values (pointer-call form) ------------------------------------------------------
void typed_copy(std::int32_t type, void* dst, const void* src) {
    // Copies one typed value from src into dst. Strings are duplicated and packed arrays
    // deep-copied; Arrays and Dictionaries share their body with one more reference; StringNames
    // and objects copy the pointer without touching any count.
    switch (type) {
    case type_bool: *static_cast<std::uint8_t*>(dst) = *static_cast<const std::uint8_t*>(src); break;
    case type_int: *static_cast<std::int64_t*>(dst) = *static_cast<const std::int64_t*>(src); break;
    case type_float: *static_cast<double*>(dst) = *static_cast<const double*>(src); break;
    case type_string: {
        const std::string* s = *static_cast<std::string* const*>(src);
        *static_cast<std::string**>(dst) = s ? new std::string(*s) : nullptr;
        break;
    }
    case type_string_name: *static_cast<const void**>(dst) = *static_cast<const void* const*>(src); break;
    case type_object: *static_cast<void**>(dst) = *static_cast<void* const*>(src); break;
    case type_array: {
        auto* a = *static_cast<SArray* const*>(src);
        // Sharing the body: one more reference, and the items are not copied.
        ++a->refs;
        *static_cast<SArray**>(dst) = a;
        break;
    }
    case type_dictionary: {
        auto* d = *static_cast<SDict* const*>(src);
        ++d->refs;
        *static_cast<SDict**>(dst) = d;
        break;
    }
    default:
        with_packed(type, [&](auto e) {
            using T = decltype(e);
            auto* s = static_cast<const SPacked<T>*>(src);
            *static_cast<SPacked<T>*>(dst) = SPacked<T>{packed_copy(s->data), nullptr};
        });
    }
}

// Releases what a typed value owns: a String's text, one reference to an Array or Dictionary body
// (freeing its Variants at zero), or a packed vector. Scalars, StringNames and objects own nothing
// here and are left untouched.
void typed_destroy(std::int32_t type, void* value) {
    switch (type) {
    case type_string: delete *static_cast<std::string**>(value); break;
    case type_array: {
        auto* a = *static_cast<SArray**>(value);
        if (a && --a->refs == 0) {
            for (auto& v : a->items) variant_destroy_impl(&v);
            delete a;
        }
        break;
    }
    case type_dictionary: {
        auto* d = *static_cast<SDict**>(value);
        if (d && --d->refs == 0) {
            for (auto& [k, v] : d->items) {
                variant_destroy_impl(&k);
                variant_destroy_impl(&v);
            }
            delete d;
        }
        break;
    }
    default:
        if (is_packed(type))
            with_packed(type, [&](auto e) {
                using T = decltype(e);
                packed_delete(static_cast<SPacked<T>*>(value)->data);
            });
    }
}

// Builds a type's empty value in place: a null String, a new body with one reference, or an empty
// packed vector. Any other type makes with_packed throw.
void typed_default(std::int32_t type, void* value) {
    switch (type) {
    case type_string: *static_cast<std::string**>(value) = nullptr; break;
    case type_array: *static_cast<SArray**>(value) = new SArray; break;
    case type_dictionary: *static_cast<SDict**>(value) = new SDict; break;
    default:
        with_packed(type, [&](auto e) {
            using T = decltype(e);
            *static_cast<SPacked<T>*>(value) = SPacked<T>{new std::vector<T>, nullptr};
        });
    }
}

// The payload word starts after type and pad; the typed helpers use it as the typed value's
// storage.
void* variant_payload(SVariant* v) { return &v->i; }

// An object Variant owns one reference, which is dropped here. A packed payload is held in a
// Variant as the bare vector pointer and is freed here; everything else goes through
// typed_destroy. The Variant is then left nil, so destroying it again releases nothing.
void variant_destroy_impl(SVariant* v) {
    if (v->type == type_object) unref(static_cast<StandInObject*>(v->p));
    else if (is_packed(v->type))
        with_packed(v->type, [&](auto e) {
            using T = decltype(e);
            packed_delete(static_cast<std::vector<T>*>(v->p));
        });
    else typed_destroy(v->type, variant_payload(v));
    v->type = type_nil;
    v->i = 0;
}

// dst is overwritten without being released first, so it must be empty or already destroyed.
void variant_copy_impl(SVariant* dst, const SVariant* src) {
    dst->type = src->type;
    dst->pad = 0;
    dst->unused = 0;
    // An object Variant owns its own reference, so a copy takes one more.
    if (src->type == type_object) {
        dst->p = src->p;
        ref(static_cast<StandInObject*>(src->p));
    } else if (is_packed(src->type)) {
        with_packed(src->type, [&](auto e) {
            using T = decltype(e);
            dst->p = packed_copy(static_cast<const std::vector<T>*>(src->p));
        });
    } else if (src->type == type_nil) {
        dst->i = 0;
    } else {
        typed_copy(src->type, variant_payload(dst), &src->i);
    }
}

// Variant from a typed value (copying) and typed value from a Variant (copying).
void variant_from_typed(std::int32_t type, SVariant* dst, const void* typed) {
    dst->type = type;
    dst->pad = 0;
    dst->unused = 0;
    if (type == type_object) {
        dst->p = *static_cast<void* const*>(typed);
        // A null object becomes nil rather than an object Variant holding null; ref then sees null
        // and does nothing.
        if (!dst->p) dst->type = type_nil;
        ref(static_cast<StandInObject*>(dst->p));
    } else if (is_packed(type)) {
        with_packed(type, [&](auto e) {
            using T = decltype(e);
            dst->p = packed_copy(static_cast<const SPacked<T>*>(typed)->data);
        });
    } else {
        typed_copy(type, variant_payload(dst), typed);
    }
}

// Objects come out as the bare pointer with no reference taken, and as null when the Variant holds
// anything other than an object; packed arrays come out as a deep copy.
void typed_from_variant(std::int32_t type, void* typed, const SVariant* v) {
    if (type == type_object) {
        *static_cast<void**>(typed) = v->type == type_object ? v->p : nullptr;
    } else if (is_packed(type)) {
        with_packed(type, [&](auto e) {
            using T = decltype(e);
            *static_cast<SPacked<T>*>(typed) = SPacked<T>{packed_copy(static_cast<const std::vector<T>*>(v->p)), nullptr};
        });
    } else {
        // Scalars, Strings, StringNames and shared bodies copy from the payload word with
        // typed_copy.
        typed_copy(type, typed, &v->i);
    }
}

// Strings compare by text and ints by value. Every other type compares the payload word: interned
// StringNames and the same object or body match, but two Arrays with equal items in different
// bodies do not.
bool variant_equal(const SVariant& a, const SVariant& b) {
    if (a.type != b.type) return false;
    switch (a.type) {
    case type_string: return string_text(&a.i) == string_text(&b.i);
    case type_int: return a.i == b.i;
    default: return a.p == b.p;
    }
}

// Plain values to and from stand-in values, for the test-facing API.
void value_to_variant(const Value& value, SVariant* out);
Value variant_to_value(const SVariant& v);

// Builds an owned packed vector from a plain container, giving each string its own heap copy.
template <class T, class Vec>
std::vector<T>* packed_from_plain(const Vec& plain) {
    auto* out = new std::vector<T>;
    if constexpr (std::is_same_v<T, std::string*>) {
        for (const auto& s : plain) out->push_back(new std::string(s));
    } else {
        out->assign(plain.begin(), plain.end());
    }
    return out;
}

void value_to_variant(const Value& value, SVariant* out) {
    // out is zeroed first, so whatever it held is overwritten without release, and pad and unused
    // come out zero.
    std::memset(out, 0, sizeof *out);
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out->type = type_nil;
            } else if constexpr (std::is_same_v<T, bool>) {
                out->type = type_bool;
                out->b = v;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                out->type = type_int;
                out->i = v;
            } else if constexpr (std::is_same_v<T, double>) {
                out->type = type_float;
                out->f = v;
            } else if constexpr (std::is_same_v<T, std::string>) {
                out->type = type_string;
                out->p = new std::string(v);
            } else if constexpr (std::is_same_v<T, ValueArray>) {
                out->type = type_array;
                auto* a = new SArray;
                a->items.resize(v.size());
                for (std::size_t i = 0; i < v.size(); ++i) value_to_variant(v[i], &a->items[i]);
                out->p = a;
            } else if constexpr (std::is_same_v<T, ValueDict>) {
                out->type = type_dictionary;
                auto* d = new SDict;
                // Entries keep the plain dictionary's order; each key is wrapped in a Value and
                // converted like any other value.
                for (const auto& [k, item] : v.entries) {
                    d->items.emplace_back();
                    value_to_variant(Value(k), &d->items.back().first);
                    value_to_variant(item, &d->items.back().second);
                }
                out->p = d;
            } else if constexpr (std::is_same_v<T, PackedBytes>) {
                out->type = type_packed_bytes;
                out->p = packed_from_plain<std::uint8_t>(v);
            } else if constexpr (std::is_same_v<T, PackedInt32>) {
                out->type = type_packed_int32;
                out->p = packed_from_plain<std::int32_t>(v);
            } else if constexpr (std::is_same_v<T, PackedInt64>) {
                out->type = type_packed_int64;
                out->p = packed_from_plain<std::int64_t>(v);
            } else if constexpr (std::is_same_v<T, PackedFloat32>) {
                out->type = type_packed_float32;
                out->p = packed_from_plain<float>(v);
            } else if constexpr (std::is_same_v<T, PackedFloat64>) {
                out->type = type_packed_float64;
                out->p = packed_from_plain<double>(v);
            } else if constexpr (std::is_same_v<T, NumberRows>) {
                // NumberRows has no Variant form of its own: it expands to another Value, which is
                // converted in its place.
                value_to_variant(Value(v.expand()), out);
            } else {
                out->type = type_packed_strings;
                out->p = packed_from_plain<std::string*>(v);
            }
        },
        value.v);
}

// Plain container from a packed vector; a null string element reads as empty.
template <class Plain, class T>
Plain plain_from_packed(const std::vector<T>& v) {
    Plain out;
    if constexpr (std::is_same_v<T, std::string*>) {
        for (auto* s : v) out.push_back(s ? *s : std::string());
    } else {
        out.assign(v.begin(), v.end());
    }
    return out;
}

// Converts a Variant to a plain Value, copying bodies and vectors deeply, so the result does not
// depend on v afterwards.
Value variant_to_value(const SVariant& v) {
    switch (v.type) {
    case type_nil: return Value{};
    case type_bool: return Value(v.b != 0);
    case type_int: return Value(v.i);
    case type_float: return Value(v.f);
    case type_string: return Value(string_text(&v.i));
    case type_string_name: return Value(*static_cast<const std::string*>(v.p));
    case type_array: {
        ValueArray out;
        for (const auto& item : static_cast<SArray*>(v.p)->items) out.push_back(variant_to_value(item));
        return Value(std::move(out));
    }
    case type_dictionary: {
        ValueDict out;
        for (const auto& [k, item] : static_cast<SDict*>(v.p)->items)
            out.set(k.type == type_string ? string_text(&k.i) : "?", variant_to_value(item));
        return Value(std::move(out));
    }
    case type_packed_bytes: return Value(plain_from_packed<PackedBytes>(*static_cast<std::vector<std::uint8_t>*>(v.p)));
    case type_packed_int32: return Value(plain_from_packed<PackedInt32>(*static_cast<std::vector<std::int32_t>*>(v.p)));
    case type_packed_int64: return Value(plain_from_packed<PackedInt64>(*static_cast<std::vector<std::int64_t>*>(v.p)));
    case type_packed_float32: return Value(plain_from_packed<PackedFloat32>(*static_cast<std::vector<float>*>(v.p)));
    case type_packed_float64: return Value(plain_from_packed<PackedFloat64>(*static_cast<std::vector<double>*>(v.p)));
    case type_packed_strings: return Value(plain_from_packed<PackedStrings>(*static_cast<std::vector<std::string*>*>(v.p)));
    // Types with no plain form come back as text carrying the code in decimal, such as "<type 17>"
    // for code 17.
    default: return Value(std::string("<type " + std::to_string(v.type) + ">"));
    }
}

// Objects -------------------------------------------------------------------------------
void destroy_object(StandInObject* object) {
    if (object->ext && object->ext->info.free_instance_func) {
        object->ext->info.free_instance_func(object->ext->info.class_userdata, object->instance);
        std::lock_guard guard(state.lock);
        ++state.frees[object->ext->name];
    }
    {
        std::lock_guard guard(state.lock);
        state.live.erase(object);
    }
    delete object;
}

StandInObject* new_object(const std::string& base) {
    auto* object = new StandInObject;
    object->base = base;
    // Only these three bases are reference counted. refs starts at zero, so the first Obj or ref
    // brings it to one.
    object->counted = base == "RefCounted" || base == "AudioStream" || base == "AudioStreamPlayback";
    std::lock_guard guard(state.lock);
    state.live.insert(object);
    return object;
}

// ---- interface functions ---------------------------------------------------------------

void get_godot_version(GodotVersion* v) {
    // Static, so the text pointer handed out stays valid after return; each call rebuilds it.
    static std::string text;
    const Version& ver = state.engine->version;
    text = "Godot Engine v" + std::to_string(ver.major) + "." + std::to_string(ver.minor) + "." + std::to_string(ver.patch);
    *v = GodotVersion{ver.major, ver.minor, ver.patch, text.c_str()};
}

void get_godot_version2(GodotVersion2* v) {
    const Version& ver = state.engine->version;
    *v = GodotVersion2{};
    v->major = ver.major;
    v->minor = ver.minor;
    v->patch = ver.patch;
    // Packs one byte per part, so major 1, minor 2, patch 3 gives 0x010203.
    v->hex = (ver.major << 16) | (ver.minor << 8) | ver.patch;
    v->status = "stable";
    v->build = "stand-in";
    v->hash = "";
    v->string = "stand-in";
}

// Declared here for get_proc's table; the definition follows loop_target.
void register_main_loop_callbacks(void*, const MainLoopCallbacks* callbacks);

// Errors are stored with the message in brackets, as in "bad value [index 3]", and are never
// printed.
void print_error_with_message(const char* description, const char* message, const char*, const char*, std::int32_t, Bool) {
    std::lock_guard guard(state.lock);
    state.errors.push_back(std::string(description) + " [" + message + "]");
}
void print_error(const char* description, const char*, const char*, std::int32_t, Bool) {
    std::lock_guard guard(state.lock);
    state.errors.push_back(description);
}

// Copies the creation info and keys the class by name, so registering a name again replaces the
// earlier entry while the log records both.
void register_class5(void*, const void* name, const void* parent, const ClassCreationInfo4* info) {
    RegisteredClass c;
    c.name = name_text(name);
    c.parent = name_text(parent);
    c.info = *info;
    // An icon path that is null or not empty is recorded as an error.
    if (!info->icon_path || !string_text(info->icon_path).empty())
        state.errors.push_back("stand-in: icon path is not an empty String");
    state.log.push_back("+" + c.name);
    state.classes[c.name] = c;
}

void register_method(void*, const void* class_name, const ClassMethodInfo* info) {
    // The class must already be registered; otherwise at throws std::out_of_range.
    RegisteredClass& c = state.classes.at(name_text(class_name));
    RegisteredMethod m;
    m.name = name_text(info->name);
    m.flags = info->method_flags;
    m.has_result = info->has_return_value;
    if (m.has_result) {
        m.result_type = info->return_value_info->type;
        m.result_meta = info->return_value_metadata;
        m.result_usage = info->return_value_info->usage;
        m.result_class = name_text(info->return_value_info->class_name);
    }
    // Copies the signature into flat lists, one entry per parameter in each list, so index i
    // describes argument i everywhere.
    for (std::uint32_t i = 0; i < info->argument_count; ++i) {
        m.params.push_back(name_text(info->arguments_info[i].name));
        m.param_types.push_back(info->arguments_info[i].type);
        // Argument metadata comes from its own array, which runs parallel to arguments_info.
        m.param_metas.push_back(info->arguments_metadata[i]);
        m.param_usages.push_back(info->arguments_info[i].usage);
        m.param_classes.push_back(name_text(info->arguments_info[i].class_name));
        m.param_hints.push_back(info->arguments_info[i].hint);
        m.param_hint_strings.push_back(string_text(info->arguments_info[i].hint_string));
    }
    m.call = info->call_func;
    m.ptrcall = info->ptrcall_func;
    m.userdata = info->method_userdata;
    // method_order keeps registration order, which the name-sorted methods map does not;
    // registering a name twice appends it twice here but keeps one map entry.
    c.method_order.push_back(m.name);
    c.methods[m.name] = m;
}

// Erasing invalidates every RegisteredClass pointer held for this class, including an object's
// ext.
void unregister_class(void*, const void* name) {
    state.log.push_back("-" + name_text(name));
    state.classes.erase(name_text(name));
}

// Method binds of engine classes that tarsel may call.
enum class Bind { get_setting = 1, has_singleton, window_set_title, get_mix_rate, notification };
// The bind handle given to the extension is the address of an entry here, which
// method_bind_ptrcall reads back as a Bind.
Bind binds[] = {Bind::get_setting, Bind::has_singleton, Bind::window_set_title, Bind::get_mix_rate, Bind::notification};

// A bind is handed out only when both the class.method key and the hash match a known entry.
void* get_method_bind(const void* cls, const void* method, Int hash) {
    const std::string key = name_text(cls) + "." + name_text(method);
    struct Known {
        const char* key;
        Int hash;
        Bind bind;
    } known[] = {{"ProjectSettings.get_setting", hash_get_setting, Bind::get_setting},
                 {"Engine.has_singleton", hash_has_singleton, Bind::has_singleton},
                 {"DisplayServer.window_set_title", hash_window_set_title, Bind::window_set_title},
                 {"AudioServer.get_mix_rate", hash_get_mix_rate, Bind::get_mix_rate},
                 {"Object.notification", hash_notification, Bind::notification}};
    for (const Known& k : known)
        if (key == k.key && hash == k.hash) return &binds[static_cast<int>(k.bind) - 1];
    // Anything else is logged to unknown and answered with null.
    state.unknown.push_back("method bind " + key + " " + std::to_string(hash));
    return nullptr;
}

// Runs a bind with pointer-call arguments. target is used only by the notification bind.
void method_bind_ptrcall(void* bind, void* object, const void* const* args, void* ret) {
    auto* target = static_cast<StandInObject*>(object);
    switch (*static_cast<Bind*>(bind)) {
    case Bind::get_setting: {
        auto* out = static_cast<SVariant*>(ret);
        // ret is the caller's live Variant, so it is released before being overwritten.
        variant_destroy_impl(out);
        // args[0] is the setting name and args[1] its default. Only the project name is known;
        // every other setting returns a copy of the default.
        if (string_text(args[0]) == "application/config/name") value_to_variant(state.engine->project_name, out);
        else variant_copy_impl(out, static_cast<const SVariant*>(args[1]));
        break;
    }
    case Bind::has_singleton:
        *static_cast<std::uint8_t*>(ret) = state.singletons.count(name_text(args[0])) ? 1 : 0;
        break;
    case Bind::window_set_title:
        // Each call is recorded as title and window id, such as "Game@0".
        state.titles.push_back(string_text(args[0]) + "@" + std::to_string(*static_cast<const std::int64_t*>(args[1])));
        break;
    case Bind::get_mix_rate: *static_cast<double*>(ret) = state.engine->mix_rate; break;
    // Notifications are appended in call order, for tests to read back through notifications().
    case Bind::notification: target->notifications.push_back(*static_cast<const std::int64_t*>(args[0])); break;
    }
}

// Engine classes are constructed as bare handles with no instance; the extension attaches its own
// through object_set_instance.
void* construct_object2(const void* name) { return new_object(name_text(name)); }

void object_set_instance(void* object, const void* class_name, void* instance) {
    auto* o = static_cast<StandInObject*>(object);
    // The class must be registered; otherwise at throws std::out_of_range.
    o->ext = &state.classes.at(name_text(class_name));
    o->instance = instance;
}

// Only one binding is kept per object: a new token replaces the old one, and the callbacks are not
// stored.
void object_set_instance_binding(void* object, void* token, void* binding, const InstanceBindingCallbacks*) {
    auto* o = static_cast<StandInObject*>(object);
    o->token = token;
    o->binding = binding;
    o->has_binding = true;
}

// Returns the stored binding when the token matches. Otherwise, given callbacks, it creates a
// binding for this token and keeps it in place of any other. With no callbacks it returns null.
void* object_get_instance_binding(void* object, void* token, const InstanceBindingCallbacks* callbacks) {
    auto* o = static_cast<StandInObject*>(object);
    if (o->has_binding && o->token == token) return o->binding;
    if (!callbacks) return nullptr;
    o->token = token;
    o->binding = callbacks->create_callback(token, object);
    o->has_binding = true;
    return o->binding;
}

void object_destroy(void* object) { destroy_object(static_cast<StandInObject*>(object)); }

// Singletons are the handles made by the engine's constructor; unknown names give null.
void* global_get_singleton(const void* name) {
    auto it = state.singletons.find(name_text(name));
    return it == state.singletons.end() ? nullptr : it->second;
}

// Stores object in the slot and takes one reference for it.
void ref_set_object(void* ref_slot, void* object) {
    *static_cast<void**>(ref_slot) = object;
    ref(static_cast<StandInObject*>(object));
}

// One instance per type code, so each code gets its own plain function pointer to hand to the
// interface.
template <int Type>
void from_type(void* variant, void* typed) {
    variant_from_typed(Type, static_cast<SVariant*>(variant), typed);
}
template <int Type>
void to_type(void* typed, void* variant) {
    typed_from_variant(Type, typed, static_cast<SVariant*>(variant));
}

// Compile-time list of type codes. from and to walk it with a comma fold and keep the instance
// whose code equals t, or return null when none does.
template <int... Types>
struct TypeTable {
    static VariantFromType from(VariantType t) {
        VariantFromType out = nullptr;
        ((t == Types ? (out = &from_type<Types>, 0) : 0), ...);
        return out;
    }
    static TypeFromVariant to(VariantType t) {
        TypeFromVariant out = nullptr;
        ((t == Types ? (out = &to_type<Types>, 0) : 0), ...);
        return out;
    }
    template <class F>
    static void each(F f) {
        (f(Types), ...);
    }
};
using AllTypes = TypeTable<1, 2, 3, 4, 21, 24, 27, 28, 29, 30, 31, 32, 33, 34>;

// Codes outside the list are logged to unknown and answered with null.
VariantFromType get_from_type(VariantType t) {
    if (auto f = AllTypes::from(t)) return f;
    state.unknown.push_back("variant from type " + std::to_string(t));
    return nullptr;
}
TypeFromVariant get_to_type(VariantType t) {
    if (auto f = AllTypes::to(t)) return f;
    state.unknown.push_back("type from variant " + std::to_string(t));
    return nullptr;
}

VariantType variant_get_type(const void* v) { return static_cast<VariantType>(static_cast<const SVariant*>(v)->type); }
// A nil Variant is all zero bytes.
void variant_new_nil(void* v) { std::memset(v, 0, sizeof(SVariant)); }
void variant_new_copy(void* dst, const void* src) {
    variant_copy_impl(static_cast<SVariant*>(dst), static_cast<const SVariant*>(src));
}
void variant_destroy(void* v) { variant_destroy_impl(static_cast<SVariant*>(v)); }
// Writes a new String into r_string without releasing what it held. Floats go through
// std::to_string, so 1.5 reads "1.500000"; Arrays, objects and every other unlisted type read
// "<value>".
void variant_stringify(const void* variant, void* r_string) {
    const auto* v = static_cast<const SVariant*>(variant);
    std::string text;
    switch (v->type) {
    case type_nil: text = "<null>"; break;
    case type_bool: text = v->b ? "true" : "false"; break;
    case type_int: text = std::to_string(v->i); break;
    case type_float: text = std::to_string(v->f); break;
    case type_string: text = string_text(&v->i); break;
    case type_string_name: text = *static_cast<const std::string*>(v->p); break;
    default: text = "<value>";
    }
    *static_cast<std::string**>(r_string) = new std::string(text);
}

// print: its arguments' texts joined, as one line.
void utility_print(void*, const void* const* args, int count) {
    // Argument texts are joined with no separator, so "a" and 1 print as "a1".
    std::string line;
    for (int i = 0; i < count; ++i) {
        std::string* text = nullptr;
        variant_stringify(args[i], &text);
        line += *text;
        delete text;
    }
    std::lock_guard guard(state.lock);
    state.printed.push_back(line);
}
PtrUtilityFunction get_utility(const void* name, Int hash) {
    // Only print, with its expected hash, is supplied; every other utility is logged to unknown.
    if (name_text(name) == "print" && hash == hash_utility_print) return &utility_print;
    std::lock_guard guard(state.lock);
    state.unknown.push_back("utility " + name_text(name) + " " + std::to_string(hash));
    return nullptr;
}

template <int Type>
void default_ctor(void* dest, const void* const*) {
    typed_default(Type, dest);
}
template <int Type>
void dtor(void* self) {
    typed_destroy(Type, self);
}
void name_dtor(void*) {}

// Only constructor index 0, the default constructor, exists, and only for the listed codes; the
// switch maps the runtime code back to a template instance.
PtrConstructor get_ptr_constructor(VariantType t, std::int32_t index) {
    PtrConstructor out = nullptr;
    if (index == 0)
        TypeTable<4, 27, 28, 29, 30, 31, 32, 33, 34>::each([&](int type) {
            if (type == t) {
                switch (type) {
                case 4: out = &default_ctor<4>; break;
                case 27: out = &default_ctor<27>; break;
                case 28: out = &default_ctor<28>; break;
                case 29: out = &default_ctor<29>; break;
                case 30: out = &default_ctor<30>; break;
                case 31: out = &default_ctor<31>; break;
                case 32: out = &default_ctor<32>; break;
                case 33: out = &default_ctor<33>; break;
                case 34: out = &default_ctor<34>; break;
                }
            }
        });
    // Any other code or index is logged to unknown and answered with null.
    if (!out) state.unknown.push_back("constructor " + std::to_string(t) + "/" + std::to_string(index));
    return out;
}

// Code 21 gets a destructor that does nothing; the other listed codes release through
// typed_destroy, and unlisted codes are logged to unknown.
PtrDestructor get_ptr_destructor(VariantType t) {
    switch (t) {
    case 4: return &dtor<4>;
    case 21: return &name_dtor;
    case 27: return &dtor<27>;
    case 28: return &dtor<28>;
    case 29: return &dtor<29>;
    case 30: return &dtor<30>;
    case 31: return &dtor<31>;
    case 32: return &dtor<32>;
    case 33: return &dtor<33>;
    case 34: return &dtor<34>;
    default: state.unknown.push_back("destructor " + std::to_string(t)); return nullptr;
    }
}

// Reports the element count of the body or packed vector at base as a 64-bit int in ret.
template <int Type>
void builtin_size(void* base, const void* const*, void* ret, int) {
    std::int64_t n = 0;
    if constexpr (Type == type_array) n = static_cast<std::int64_t>((*static_cast<SArray**>(base))->items.size());
    else if constexpr (Type == type_dictionary) n = static_cast<std::int64_t>((*static_cast<SDict**>(base))->items.size());
    else with_packed(Type, [&](auto e) { n = static_cast<std::int64_t>(static_cast<SPacked<decltype(e)>*>(base)->data->size()); });
    *static_cast<std::int64_t*>(ret) = n;
}

// Takes the new size from args[0] as a 64-bit int. Elements past the new size are released before
// the vector shrinks; growing appends nil Variants or value-initialized elements, such as a null
// string pointer. ret always receives 0.
template <int Type>
void builtin_resize(void* base, const void* const* args, void* ret, int) {
    const auto n = static_cast<std::size_t>(*static_cast<const std::int64_t*>(args[0]));
    if constexpr (Type == type_array) {
        auto& items = (*static_cast<SArray**>(base))->items;
        for (std::size_t i = n; i < items.size(); ++i) variant_destroy_impl(&items[i]);
        SVariant nil{};
        items.resize(n, nil);
    } else {
        with_packed(Type, [&](auto e) {
            auto* data = static_cast<SPacked<decltype(e)>*>(base)->data;
            for (std::size_t i = n; i < data->size(); ++i) element_destroy((*data)[i]);
            data->resize(n);
        });
    }
    *static_cast<std::int64_t*>(ret) = 0;
}

// ret must already hold an Array, such as one from the default constructor, because one reference
// to it is dropped before the new key array replaces it. Keys are copied in insertion order.
void builtin_keys(void* base, const void* const*, void* ret, int) {
    typed_destroy(type_array, ret);
    auto* keys = new SArray;
    for (const auto& [k, v] : (*static_cast<SDict**>(base))->items) {
        keys->items.emplace_back();
        variant_copy_impl(&keys->items.back(), &k);
    }
    *static_cast<SArray**>(ret) = keys;
}

// Both the name and the hash must match. size is offered for codes 27 to 34, resize for 28 to 34,
// and keys only for type_dictionary.
PtrBuiltinMethod get_builtin(VariantType t, const void* name, Int hash) {
    const std::string& method = name_text(name);
    PtrBuiltinMethod out = nullptr;
    if (method == "size" && hash == hash_builtin_size) {
        switch (t) {
        case 27: out = &builtin_size<27>; break;
        case 28: out = &builtin_size<28>; break;
        case 29: out = &builtin_size<29>; break;
        case 30: out = &builtin_size<30>; break;
        case 31: out = &builtin_size<31>; break;
        case 32: out = &builtin_size<32>; break;
        case 33: out = &builtin_size<33>; break;
        case 34: out = &builtin_size<34>; break;
        default: break;
        }
    } else if (method == "resize" && hash == hash_builtin_resize) {
        switch (t) {
        case 28: out = &builtin_resize<28>; break;
        case 29: out = &builtin_resize<29>; break;
        case 30: out = &builtin_resize<30>; break;
        case 31: out = &builtin_resize<31>; break;
        case 32: out = &builtin_resize<32>; break;
        case 33: out = &builtin_resize<33>; break;
        case 34: out = &builtin_resize<34>; break;
        default: break;
        }
    } else if (method == "keys" && hash == hash_dictionary_keys && t == type_dictionary) {
        out = &builtin_keys;
    }
    // Every refused lookup is logged to unknown with its type code, name and hash.
    if (!out) state.unknown.push_back("builtin " + std::to_string(t) + "." + method + " " + std::to_string(hash));
    return out;
}

// Takes exactly size bytes, so embedded zero bytes are kept. dest is overwritten without releasing
// an earlier String.
Int string_new_utf8(void* dest, const char* text, Int size) {
    *static_cast<std::string**>(dest) = new std::string(text, static_cast<std::size_t>(size));
    return 0;
}
// Copies at most max bytes with no terminator and returns the full length, so a null out asks for
// the size. For example, "hello" with max 3 writes "hel" and returns 5.
Int string_to_utf8(const void* string, char* out, Int max) {
    const std::string text = string_text(string);
    if (out) std::memcpy(out, text.data(), std::min<std::size_t>(text.size(), static_cast<std::size_t>(max)));
    return static_cast<Int>(text.size());
}
// Both StringName constructors intern, so equal texts yield the same pointer.
void string_name_latin1(void* dest, const char* text, Bool) { *static_cast<const std::string**>(dest) = intern(text); }
void string_name_utf8(void* dest, const char* text, Int size) {
    *static_cast<const std::string**>(dest) = intern(std::string(text, static_cast<std::size_t>(size)));
}

// Out-of-range indexes, negative ones included, give null rather than a slot.
void* array_index(void* array, Int i) {
    auto& items = (*static_cast<SArray**>(array))->items;
    return i >= 0 && static_cast<std::size_t>(i) < items.size() ? &items[static_cast<std::size_t>(i)] : nullptr;
}
void* array_index_const(const void* array, Int i) { return array_index(const_cast<void*>(array), i); }

// A missing key is appended as a copy of the key with a nil value, and that value's slot is
// returned for the caller to fill. Returned slots stay valid only until a later append moves the
// vector.
void* dictionary_index(void* dict, const void* key) {
    auto& items = (*static_cast<SDict**>(dict))->items;
    for (auto& [k, v] : items)
        if (variant_equal(k, *static_cast<const SVariant*>(key))) return &v;
    items.emplace_back();
    variant_copy_impl(&items.back().first, static_cast<const SVariant*>(key));
    std::memset(&items.back().second, 0, sizeof(SVariant));
    return &items.back().second;
}
// Unlike the non-const form, a missing key gives null and nothing is added.
void* dictionary_index_const(const void* dict, const void* key) {
    for (auto& [k, v] : (*static_cast<SDict* const*>(dict))->items)
        if (variant_equal(k, *static_cast<const SVariant*>(key))) return &v;
    return nullptr;
}

// Returns the element's address in the owned vector, or null outside the range from 0 to size
// minus 1.
template <class T>
void* packed_index(void* packed, Int i) {
    auto* data = static_cast<SPacked<T>*>(packed)->data;
    return i >= 0 && static_cast<std::size_t>(i) < data->size() ? &(*data)[static_cast<std::size_t>(i)] : nullptr;
}
template <class T>
const void* packed_index_const(const void* packed, Int i) {
    return packed_index<T>(const_cast<void*>(packed), i);
}

// Answers the extension's lookups by interface name; names not in the table are logged to unknown
// and return null.
InterfaceFunction get_proc(const char* name) {
    using F = InterfaceFunction;
    static const std::unordered_map<std::string, F> table = {
        {"get_godot_version", reinterpret_cast<F>(&get_godot_version)},
        {"get_godot_version2", reinterpret_cast<F>(&get_godot_version2)},
        {"register_main_loop_callbacks", reinterpret_cast<F>(&register_main_loop_callbacks)},
        {"print_error_with_message", reinterpret_cast<F>(&print_error_with_message)},
        {"print_error", reinterpret_cast<F>(&print_error)},
        {"classdb_register_extension_class5", reinterpret_cast<F>(&register_class5)},
        {"classdb_register_extension_class_method", reinterpret_cast<F>(&register_method)},
        {"classdb_unregister_extension_class", reinterpret_cast<F>(&unregister_class)},
        {"classdb_get_method_bind", reinterpret_cast<F>(&get_method_bind)},
        {"classdb_construct_object2", reinterpret_cast<F>(&construct_object2)},
        {"object_set_instance", reinterpret_cast<F>(&object_set_instance)},
        {"object_set_instance_binding", reinterpret_cast<F>(&object_set_instance_binding)},
        {"object_get_instance_binding", reinterpret_cast<F>(&object_get_instance_binding)},
        {"object_destroy", reinterpret_cast<F>(&object_destroy)},
        {"object_method_bind_ptrcall", reinterpret_cast<F>(&method_bind_ptrcall)},
        {"global_get_singleton", reinterpret_cast<F>(&global_get_singleton)},
        {"ref_set_object", reinterpret_cast<F>(&ref_set_object)},
        {"get_variant_from_type_constructor", reinterpret_cast<F>(&get_from_type)},
        {"get_variant_to_type_constructor", reinterpret_cast<F>(&get_to_type)},
        {"variant_get_type", reinterpret_cast<F>(&variant_get_type)},
        {"variant_new_nil", reinterpret_cast<F>(&variant_new_nil)},
        {"variant_new_copy", reinterpret_cast<F>(&variant_new_copy)},
        {"variant_destroy", reinterpret_cast<F>(&variant_destroy)},
        {"variant_stringify", reinterpret_cast<F>(&variant_stringify)},
        {"variant_get_ptr_constructor", reinterpret_cast<F>(&get_ptr_constructor)},
        {"variant_get_ptr_destructor", reinterpret_cast<F>(&get_ptr_destructor)},
        {"variant_get_ptr_builtin_method", reinterpret_cast<F>(&get_builtin)},
        {"variant_get_ptr_utility_function", reinterpret_cast<F>(&get_utility)},
        {"string_new_with_utf8_chars_and_len2", reinterpret_cast<F>(&string_new_utf8)},
        {"string_to_utf8_chars", reinterpret_cast<F>(&string_to_utf8)},
        {"string_name_new_with_latin1_chars", reinterpret_cast<F>(&string_name_latin1)},
        {"string_name_new_with_utf8_chars_and_len", reinterpret_cast<F>(&string_name_utf8)},
        {"array_operator_index", reinterpret_cast<F>(&array_index)},
        {"array_operator_index_const", reinterpret_cast<F>(&array_index_const)},
        {"dictionary_operator_index", reinterpret_cast<F>(&dictionary_index)},
        {"dictionary_operator_index_const", reinterpret_cast<F>(&dictionary_index_const)},
        {"packed_byte_array_operator_index", reinterpret_cast<F>(&packed_index<std::uint8_t>)},
        {"packed_byte_array_operator_index_const", reinterpret_cast<F>(&packed_index_const<std::uint8_t>)},
        {"packed_int32_array_operator_index", reinterpret_cast<F>(&packed_index<std::int32_t>)},
        {"packed_int32_array_operator_index_const", reinterpret_cast<F>(&packed_index_const<std::int32_t>)},
        {"packed_int64_array_operator_index", reinterpret_cast<F>(&packed_index<std::int64_t>)},
        {"packed_int64_array_operator_index_const", reinterpret_cast<F>(&packed_index_const<std::int64_t>)},
        {"packed_float32_array_operator_index", reinterpret_cast<F>(&packed_index<float>)},
        {"packed_float32_array_operator_index_const", reinterpret_cast<F>(&packed_index_const<float>)},
        {"packed_float64_array_operator_index", reinterpret_cast<F>(&packed_index<double>)},
        {"packed_float64_array_operator_index_const", reinterpret_cast<F>(&packed_index_const<double>)},
        {"packed_string_array_operator_index", reinterpret_cast<F>(&packed_index<std::string*>)},
        {"packed_string_array_operator_index_const", reinterpret_cast<F>(&packed_index_const<std::string*>)},
    };
    const std::string key = name;
    const Version& v = state.engine->version;
    // The second version query exists from 4.5 on; an older engine does not answer it.
    if (key == "get_godot_version2" && (v.major < 4 || (v.major == 4 && v.minor < 5))) return nullptr;
    auto it = table.find(key);
    if (it == table.end()) {
        state.unknown.push_back(key);
        return nullptr;
    }
    return it->second;
}

// Points at the active engine's callback slot while that engine exists, so registrations land
// there; with no engine they are dropped.
MainLoopCallbacks* loop_target = nullptr;
void register_main_loop_callbacks(void*, const MainLoopCallbacks* callbacks) {
    // The callbacks are copied, so the caller's struct need not outlive the call.
    if (loop_target) *loop_target = *callbacks;
}

// Typed argument storage for pointer calls.
struct TypedArg {
    // Type code of the value held: 0 for a whole Variant, or -1 for a result slot when there is no
    // result.
    std::int32_t type;
    // Large enough for a Variant, the widest value passed here.
    alignas(8) unsigned char bytes[24] = {};
    // Set only when bytes own something the destructor must release.
    bool constructed = false;
    TypedArg() = default;
    // A copy would release the same value twice; std::vector<TypedArg>(n) needs only default
    // construction.
    TypedArg(const TypedArg&) = delete;
    ~TypedArg() {
        if (!constructed) return;
        // Objects are held without a reference, and scalars own nothing, so only Variants and
        // owning typed values are released.
        if (type == 0) variant_destroy_impl(reinterpret_cast<SVariant*>(bytes));
        else if (type != type_object) typed_destroy(type, bytes);
    }
};

// Fills out with one pointer-call argument of the given type: a raw frame pointer as it is, an
// object as its bare pointer, and any other value converted through a temporary Variant.
void fill_typed(TypedArg& out, std::int32_t type, const Arg& arg) {
    out.type = type;
    // A frame pointer is copied in whatever type the slot names, and it is never released.
    if (arg.frames) {
        std::memcpy(out.bytes, &arg.frames, sizeof arg.frames);
        return;
    }
    if (type == type_object) {
        StandInObject* o = arg.object.get();
        std::memcpy(out.bytes, &o, sizeof o);
        return;
    }
    SVariant v;
    value_to_variant(arg.value, &v);
    // Type 0 takes the whole Variant, and the slot then owns it.
    if (type == 0) {
        std::memcpy(out.bytes, &v, sizeof v);
        out.constructed = true;
        return;
    }
    // Scalars own nothing, so they are written straight into bytes and the slot stays
    // unconstructed. A bool takes any nonzero int as true.
    if (type == type_bool || type == type_int || type == type_float) {
        // Pointer calls carry every int as 64 bits and every float as a double.
        if (type == type_bool) out.bytes[0] = v.type == type_bool ? v.b : static_cast<std::uint8_t>(v.i != 0);
        else if (type == type_int) {
            // A float passed as an int truncates toward zero, so 2.9 becomes 2.
            const std::int64_t i = v.type == type_float ? static_cast<std::int64_t>(v.f) : v.i;
            std::memcpy(out.bytes, &i, 8);
        } else {
            // An int passed as a float widens, so 3 becomes 3.0.
            const double d = v.type == type_int ? static_cast<double>(v.i) : v.f;
            std::memcpy(out.bytes, &d, 8);
        }
        variant_destroy_impl(&v);
        return;
    }
    // Other types get their own copy, so the temporary Variant is released afterwards.
    typed_from_variant(type, out.bytes, &v);
    out.constructed = true;
    variant_destroy_impl(&v);
}

// Gives a result slot a valid empty value before the call, so the callee can assign into it as
// into a live value: a nil Variant for 0, or the type's default for owning types. Scalars, objects
// and StringNames stay as raw bytes.
void prepare_result(TypedArg& out, std::int32_t type) {
    out.type = type;
    if (type == 0) {
        std::memset(out.bytes, 0, sizeof out.bytes);
        out.constructed = true;
    } else if (type >= type_string && type != type_object && type != type_string_name) {
        typed_default(type, out.bytes);
        out.constructed = true;
    }
}

// Converts the slot into outcome. An object result is adopted without a new reference; other typed
// values go through a temporary Variant, so that only variant_to_value has to know each type.
void read_result(TypedArg& out, CallOutcome& outcome) {
    switch (out.type) {
    case type_bool: outcome.value = Value(out.bytes[0] != 0); break;
    case type_int: {
        std::int64_t i;
        std::memcpy(&i, out.bytes, 8);
        outcome.value = Value(i);
        break;
    }
    case type_float: {
        double d;
        std::memcpy(&d, out.bytes, 8);
        outcome.value = Value(d);
        break;
    }
    case type_object: {
        StandInObject* o;
        std::memcpy(&o, out.bytes, sizeof o);
        // A null object leaves outcome.object empty.
        if (o) outcome.object = Obj(o, true);
        break;
    }
    case 0: outcome.value = variant_to_value(*reinterpret_cast<SVariant*>(out.bytes)); break;
    default: {
        SVariant v{};
        variant_from_typed(out.type, &v, out.bytes);
        outcome.value = variant_to_value(v);
        variant_destroy_impl(&v);
    }
    }
}

struct VirtualSig {
    const char* name;
    std::vector<std::int32_t> params;  // 0 marks the raw frame pointer
    std::int32_t result;               // -1: none
};
// Linear search by name; unknown names give null.
const VirtualSig* virtual_sig(const std::string& name) {
    static const VirtualSig sigs[] = {
        {"_instantiate_playback", {}, type_object}, {"_get_stream_name", {}, type_string},
        {"_get_length", {}, type_float},            {"_is_monophonic", {}, type_bool},
        {"_start", {type_float}, -1},               {"_stop", {}, -1},
        {"_is_playing", {}, type_bool},             {"_get_loop_count", {}, type_int},
        {"_get_playback_position", {}, type_float}, {"_seek", {type_float}, -1},
        {"_mix", {0, type_float, type_int}, type_int},
    };
    for (const auto& s : sigs)
        if (name == s.name) return &s;
    return nullptr;
}

// Hash sent with a virtual lookup when the test supplies none; unknown names give 0.
std::uint32_t engine_virtual_hash(const std::string& name) {
    static const std::map<std::string, std::uint32_t> hashes = {
        {"_instantiate_playback", 0xB86659F7}, {"_get_stream_name", 0x0C053DD0}, {"_get_length", 0x67C0E66E},
        {"_is_monophonic", 0x0232A5E1},        {"_start", 0x1647D661},           {"_stop", 0xBFDD6D64},
        {"_is_playing", 0x0232A5E1},           {"_get_loop_count", 0xE8C5525A},  {"_get_playback_position", 0x67C0E66E},
        {"_seek", 0x1647D661},                 {"_mix", 0x3730AA1B}};
    auto it = hashes.find(name);
    return it == hashes.end() ? 0 : it->second;
}

}  // namespace

// ---- Obj -------------------------------------------------------------------------------
Obj::Obj(StandInObject* object, bool adopt) : object_(object) {
    // adopt takes over a reference the caller already holds; otherwise the Obj takes a new one.
    if (!adopt) ref(object_);
}
Obj::Obj(const Obj& other) : object_(other.object_) { ref(object_); }
// The new object is referenced before the old one is released, so assigning between two Objs that
// hold the same object cannot drop it to zero in between.
Obj& Obj::operator=(const Obj& other) {
    if (this != &other) {
        ref(other.object_);
        reset();
        object_ = other.object_;
    }
    return *this;
}
Obj::~Obj() { reset(); }
// The handle is cleared before unref, so any destruction that reaches this Obj again finds it
// empty.
void Obj::reset() {
    StandInObject* o = std::exchange(object_, nullptr);
    unref(o);
}

// ---- StandInEngine -------------------------------------------------------------------
StandInEngine::StandInEngine(std::string library_path, std::string entry)
    : path_(std::move(library_path)), entry_(std::move(entry)) {
    // Claims the file-wide state for this engine, clearing the records of any earlier engine.
    state.engine = this;
    state.classes.clear();
    state.log.clear();
    state.errors.clear();
    state.titles.clear();
    state.printed.clear();
    state.unknown.clear();
    state.frees.clear();
    // Each engine gets fresh singleton handles, which its destructor destroys directly, whatever
    // their count.
    for (const char* name : {"ProjectSettings", "Engine", "DisplayServer", "AudioServer"})
        state.singletons[name] = new_object(name);
    loop_target = &loop_;
}

// Deinitializes the recorded levels in reverse order of initialization, provided the extension
// supplied a deinitialize function.
StandInEngine::~StandInEngine() {
    for (auto it = initialized_.rbegin(); it != initialized_.rend(); ++it)
        if (init_.deinitialize) init_.deinitialize(init_.userdata, static_cast<InitializationLevel>(*it));
    for (auto& [name, object] : state.singletons) destroy_object(object);
    state.singletons.clear();
    loop_target = nullptr;
    state.engine = nullptr;
    // The library stays loaded: the process may load it again for the next engine, as a
    // restarted engine would, and its static state must then be reset by its entry.
}

// Loads the library, finds its entry symbol and calls it with get_proc, a token and the
// initialization record, returning whether the entry reported success. A failed load or a missing
// symbol throws std::runtime_error.
bool StandInEngine::open() {
#ifdef _WIN32
    HMODULE module = LoadLibraryW(os::win::widen(path_).c_str());
    if (!module) throw std::runtime_error("LoadLibraryW " + path_ + ": " + os::win::last_error_text());
    handle_ = module;
    auto entry = reinterpret_cast<InitializationFunction>(
        reinterpret_cast<void*>(::GetProcAddress(module, entry_.c_str())));
#else
    // RTLD_NOW resolves every symbol at load time, so a missing one fails here rather than at
    // first call; RTLD_LOCAL keeps the library's symbols out of later lookups.
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    auto entry = reinterpret_cast<InitializationFunction>(dlsym(handle_, entry_.c_str()));
#endif
    if (!entry) throw std::runtime_error("no entry symbol " + entry_);
    // Cleared, so a library that fills in nothing leaves null callbacks.
    init_ = Initialization{};
    // Its address serves as the library token; its value is never used.
    static int library_token;
    // Indexing inserts a null entry when DisplayServer is absent, so the check below can see the
    // absence.
    state.singletons["DisplayServer"];
    // display_server decides whether the library can find the DisplayServer singleton at all.
    if (!display_server) {
        destroy_object(state.singletons["DisplayServer"]);
        state.singletons.erase("DisplayServer");
    } else if (!state.singletons["DisplayServer"]) {
        state.singletons["DisplayServer"] = new_object("DisplayServer");
    }
    return entry(&get_proc, &library_token, &init_) != 0;
}

// Initializes the scene level only; other levels are left to the test.
bool StandInEngine::load() {
    if (!open()) return false;
    initialize(level_scene);
    return true;
}

// The level is recorded before the call, so the destructor also deinitializes a level whose
// initialize threw. open must have succeeded, because initialize is called unchecked.
void StandInEngine::initialize(int level) {
    initialized_.push_back(level);
    init_.initialize(init_.userdata, static_cast<InitializationLevel>(level));
}

// std::erase removes every record of the level; deinitialize is then called unchecked, so it must
// exist.
void StandInEngine::deinitialize(int level) {
    std::erase(initialized_, level);
    init_.deinitialize(init_.userdata, static_cast<InitializationLevel>(level));
}

void StandInEngine::main_loop_start() {
    // The callbacks are those the library registered while loaded; missing ones are skipped.
    if (loop_.startup_func) loop_.startup_func();
}
void StandInEngine::main_loop_frame() {
    if (loop_.frame_func) loop_.frame_func();
}
void StandInEngine::main_loop_shutdown() {
    if (loop_.shutdown_func) loop_.shutdown_func();
}

const std::vector<std::string>& StandInEngine::registration_log() const { return state.log; }

const RegisteredClass* StandInEngine::find_class(const std::string& name) const {
    auto it = state.classes.find(name);
    return it == state.classes.end() ? nullptr : &it->second;
}

Obj StandInEngine::create(const std::string& class_name) {
    const RegisteredClass* c = find_class(class_name);
    // Unknown classes, abstract classes and classes without a create function give an empty Obj.
    if (!c || !c->info.create_instance_func || c->info.is_abstract) return Obj{};
    auto* object = static_cast<StandInObject*>(c->info.create_instance_func(c->info.class_userdata, 1));
    // Obj takes the first reference on a counted object.
    return object ? Obj(object) : Obj{};
}

// Calls a registered method through its Variant call function or its pointer call function. An
// unknown class or method gives found false, and a null object passes a null instance, as static
// calls do.
CallOutcome StandInEngine::invoke(StandInObject* object, const RegisteredClass* cls, const std::string& method,
                                  std::vector<Arg>& args, bool pointer) {
    CallOutcome outcome;
    if (!cls || !cls->methods.count(method)) {
        outcome.found = false;
        return outcome;
    }
    const RegisteredMethod& m = cls->methods.at(method);
    void* instance = object ? object->instance : nullptr;
    if (!pointer) {
        // Variant path: each argument becomes an owned Variant, with objects holding one
        // reference, and all of them are released after the call.
        std::vector<SVariant> values(args.size());
        std::vector<const void*> ptrs;
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i].is_object) {
                StandInObject* o = args[i].object.get();
                variant_from_typed(type_object, &values[i], &o);
            } else {
                value_to_variant(args[i].value, &values[i]);
            }
            ptrs.push_back(&values[i]);
        }
        SVariant ret{};
        m.call(m.userdata, instance, ptrs.data(), static_cast<Int>(ptrs.size()), &ret, &outcome.error);
        // Obj takes its own reference and destroying ret below drops the one ret held, so the
        // object survives in outcome.
        if (ret.type == type_object) outcome.object = Obj(static_cast<StandInObject*>(ret.p));
        else outcome.value = variant_to_value(ret);
        variant_destroy_impl(&ret);
        for (auto& v : values) variant_destroy_impl(&v);
        return outcome;
    }
    // Pointer calls have no defaults, so the argument count must match the registered parameters
    // exactly.
    if (args.size() != m.params.size()) throw std::logic_error("a pointer call passes every argument");
    // Sized once, so the bytes addresses stay fixed while ptrs points at them.
    std::vector<TypedArg> typed(args.size());
    std::vector<const void*> ptrs;
    for (std::size_t i = 0; i < args.size(); ++i) {
        fill_typed(typed[i], m.param_types[i], args[i]);
        ptrs.push_back(typed[i].bytes);
    }
    TypedArg ret;
    // -1 marks a slot with no result.
    ret.type = -1;
    if (m.has_result) prepare_result(ret, m.result_type);
    m.ptrcall(m.userdata, instance, ptrs.data(), m.has_result ? ret.bytes : nullptr);
    if (m.has_result) read_result(ret, outcome);
    return outcome;
}

CallOutcome StandInEngine::call(const Obj& object, const std::string& method, std::vector<Arg> args) {
    return invoke(object.get(), object ? object.get()->ext : nullptr, method, args, false);
}
CallOutcome StandInEngine::call_static(const std::string& class_name, const std::string& method, std::vector<Arg> args) {
    return invoke(nullptr, find_class(class_name), method, args, false);
}
CallOutcome StandInEngine::ptrcall(const Obj& object, const std::string& method, std::vector<Arg> args) {
    return invoke(object.get(), object ? object.get()->ext : nullptr, method, args, true);
}
CallOutcome StandInEngine::ptrcall_static(const std::string& class_name, const std::string& method, std::vector<Arg> args) {
    return invoke(nullptr, find_class(class_name), method, args, true);
}

// Asks the class's get_virtual_func for name under the given hash; the name is passed as an
// interned StringName.
bool StandInEngine::has_virtual(const std::string& class_name, const std::string& name, std::uint32_t hash) {
    const RegisteredClass* c = find_class(class_name);
    if (!c || !c->info.get_virtual_func) return false;
    const std::string* key = intern(name);
    // &key is the StringName: one word holding the interned string's address.
    return c->info.get_virtual_func(c->info.class_userdata, &key, hash) != nullptr;
}

// Calls a virtual by pointer, typing each argument from the known signature. An unknown class,
// signature or virtual gives found false.
CallOutcome StandInEngine::virtual_call(const Obj& object, const std::string& name, std::vector<Arg> args,
                                        std::optional<std::uint32_t> hash) {
    CallOutcome outcome;
    const RegisteredClass* c = object ? object.get()->ext : nullptr;
    const VirtualSig* sig = virtual_sig(name);
    if (!c || !sig || !c->info.get_virtual_func) {
        outcome.found = false;
        return outcome;
    }
    const std::string* key = intern(name);
    // Without an explicit hash, the known hash for the name is used, or 0 if there is none.
    ClassCallVirtual fn = c->info.get_virtual_func(c->info.class_userdata, &key, hash.value_or(engine_virtual_hash(name)));
    if (!fn) {
        outcome.found = false;
        return outcome;
    }
    std::vector<TypedArg> typed(args.size());
    std::vector<const void*> ptrs;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Arguments past the signature's parameters are typed 0 and passed as Variants.
        fill_typed(typed[i], i < sig->params.size() ? sig->params[i] : 0, args[i]);
        ptrs.push_back(typed[i].bytes);
    }
    TypedArg ret;
    ret.type = -1;
    if (sig->result >= 0) prepare_result(ret, sig->result);
    // The virtual receives the extension's instance, not the engine handle.
    fn(object.get()->instance, ptrs.data(), sig->result >= 0 ? ret.bytes : nullptr);
    if (sig->result >= 0) read_result(ret, outcome);
    return outcome;
}

void* StandInEngine::instance_of(const Obj& object) const { return object ? object.get()->instance : nullptr; }
gde::ClassCallVirtual StandInEngine::virtual_entry(const Obj& object, const std::string& name) {
    const RegisteredClass* c = object ? object.get()->ext : nullptr;
    if (!c || !c->info.get_virtual_func) return nullptr;
    const std::string* key = intern(name);
    return c->info.get_virtual_func(c->info.class_userdata, &key, engine_virtual_hash(name));
}
void StandInEngine::make_variant(const Value& value, void* out) { value_to_variant(value, static_cast<SVariant*>(out)); }
Value StandInEngine::variant_value(const void* variant) { return variant_to_value(*static_cast<const SVariant*>(variant)); }
void StandInEngine::destroy_variant(void* variant) { variant_destroy_impl(static_cast<SVariant*>(variant)); }

// Uncounted objects always report 0.
int StandInEngine::reference_count(const Obj& object) const { return object ? object.get()->refs : 0; }
std::vector<std::int64_t> StandInEngine::notifications(const Obj& object) const {
    // Returns a copy, so the test's list does not change with later notifications.
    return object ? object.get()->notifications : std::vector<std::int64_t>{};
}
int StandInEngine::frees(const std::string& class_name) const {
    std::lock_guard guard(state.lock);
    auto it = state.frees.find(class_name);
    return it == state.frees.end() ? 0 : it->second;
}
std::string StandInEngine::class_of(const Obj& object) const {
    // An object with no attached extension class reports an empty name.
    return object && object.get()->ext ? object.get()->ext->name : std::string();
}
std::vector<std::string> StandInEngine::errors() const {
    std::lock_guard guard(state.lock);
    return state.errors;
}
void StandInEngine::clear_errors() {
    std::lock_guard guard(state.lock);
    state.errors.clear();
}
const std::vector<std::string>& StandInEngine::window_titles() const { return state.titles; }
std::vector<std::string> StandInEngine::printed() const {
    std::lock_guard guard(state.lock);
    return state.printed;
}
const std::vector<std::string>& StandInEngine::unknown_functions() const { return state.unknown; }
int StandInEngine::live_objects() const {
    std::lock_guard guard(state.lock);
    // The engine's own singletons are subtracted, so 0 means every other handle has been
    // destroyed.
    return static_cast<int>(state.live.size()) - static_cast<int>(state.singletons.size());
}

namespace {

// The C runtime's descriptor calls, named alike on both systems, and a file for them that
// is removed once closed.
#ifdef _WIN32
// The runtime's tmpfile writes to the root of the current drive, which a user may not
// write to: the file goes in the folder for temporary files instead.
FILE* capture_file() {
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    // Both calls return 0 on failure; GetTempFileNameW with 0 creates a file with a unique name in
    // the folder.
    if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"cap", 0, name) == 0) return nullptr;
    // "w+b" opens the file for reading and writing in binary; "D" deletes it when its last
    // descriptor closes.
    return _wfopen(name, L"w+bD");
}
int fd_dup(int fd) { return _dup(fd); }
int fd_dup2(int from, int to) { return _dup2(from, to); }
void fd_close(int fd) { _close(fd); }
void fd_rewind(int fd) { _lseek(fd, 0, SEEK_SET); }
int fd_read(int fd, char* buffer, unsigned size) { return _read(fd, buffer, size); }
#else
// std::tmpfile removes its file once it is closed.
FILE* capture_file() { return std::tmpfile(); }
int fd_dup(int fd) { return dup(fd); }
int fd_dup2(int from, int to) { return dup2(from, to); }
void fd_close(int fd) { close(fd); }
void fd_rewind(int fd) { lseek(fd, 0, SEEK_SET); }
int fd_read(int fd, char* buffer, unsigned size) { return static_cast<int>(read(fd, buffer, size)); }
#endif

}  // namespace

// Redirects descriptor 2 into a temporary file until stop_capture. The file's descriptor is
// duplicated before fclose, so closing the FILE leaves the file open through capture_fd_.
void StandInEngine::start_capture() {
    // Flushing first keeps earlier buffered output out of the capture.
    std::fflush(stderr);
    FILE* file = capture_file();
    if (!file) throw std::runtime_error("no file to capture standard error in");
    capture_fd_ = fd_dup(fileno(file));
    std::fclose(file);
    // The original descriptor 2 is kept for stop_capture to restore.
    saved_fd_ = fd_dup(2);
    fd_dup2(capture_fd_, 2);
}

// Restores the original standard error, then reads back everything written to the file from its
// start.
std::string StandInEngine::stop_capture() {
    // Pushes text still buffered in stderr into the file before it is detached.
    std::fflush(stderr);
    fd_dup2(saved_fd_, 2);
    fd_close(saved_fd_);
    std::string text;
    fd_rewind(capture_fd_);
    char buffer[4096];
    int n;
    while ((n = fd_read(capture_fd_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    // Closing the last descriptor removes the file.
    fd_close(capture_fd_);
    // -1 marks that no capture is running.
    capture_fd_ = saved_fd_ = -1;
    return text;
}

}  // namespace tarsel::test
