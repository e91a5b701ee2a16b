/*
 * Fills the global interface table from the engine's lookup function in three steps. It first
 * refuses engines older than 4.5, then loads every named function, then derives per-type
 * operations for the value types the conversions use. The order matters because later steps call
 * functions loaded earlier: the per-type loop uses variant_get_ptr_constructor and the other
 * lookups from step two. Any failure sets `refusal` and returns false, leaving the table partly
 * filled.
 */
#include "engine/api.h"

#include <cstdio>

#include "engine/values.h"

namespace tarsel::gde {

// The single table that the rest of the library reads through the extern in api.h; load_api
// rewrites it whole.
Api api;

namespace {

// Oldest engine accepted: load_api refuses a major below 4, or major 4 with a minor below 5.
constexpr std::uint32_t built_major = 4;
constexpr std::uint32_t built_minor = 5;

// Casts the looked-up address to the slot's function type. Only the first absent name is kept in
// `missing`, yet every later slot is still tried; returns whether this one was found.
template <class F>
bool load(F& slot, const char* name, std::string& missing) {
    slot = reinterpret_cast<F>(api.get_proc(name));
    if (!slot && missing.empty()) missing = name;
    return slot != nullptr;
}

// Stores a packed array type's element access functions in that type's TypeOps entry rather than
// in a named Api field.
void load_packed(VariantType type, const char* index_name, const char* index_const_name, std::string& missing) {
    load(api.types[type].index, index_name, missing);
    load(api.types[type].index_const, index_const_name, missing);
}

}  // namespace

bool load_api(GetProcAddress get_proc, void* library, std::string& refusal) {
    // Clears every slot, so a repeated call never keeps a function from an earlier load.
    api = Api{};
    api.get_proc = get_proc;
    api.library = library;

    // The second version query arrived with 4.5; its absence alone means an older engine.
    api.get_godot_version2 = reinterpret_cast<GetGodotVersion2>(get_proc("get_godot_version2"));
    // Without the newer query, the older one only feeds the message; if it is absent too,
    // `running` stays zeroed and the message shows 0.0.0.
    if (!api.get_godot_version2) {
        GodotVersion running{};
        if (auto old = reinterpret_cast<GetGodotVersion>(get_proc("get_godot_version"))) old(&running);
        // snprintf truncates to the 160 bytes rather than writing past them.
        char text[160];
        std::snprintf(text, sizeof text, "tarsel_core needs Godot %u.%u or newer; this engine is Godot %u.%u.%u",
                      built_major, built_minor, running.major, running.minor, running.patch);
        refusal = text;
        return false;
    }
    GodotVersion2 running{};
    api.get_godot_version2(&running);
    // Example: engine 4.4 has an equal major and minor 4 below 5, so it is refused; 5.0 passes on
    // its major alone.
    if (running.major < built_major || (running.major == built_major && running.minor < built_minor)) {
        char text[160];
        std::snprintf(text, sizeof text, "tarsel_core needs Godot %u.%u or newer; this engine is Godot %u.%u.%u",
                      built_major, built_minor, running.major, running.minor, running.patch);
        refusal = text;
        return false;
    }

    // Holds the first unavailable name; the check after the last load turns it into the refusal.
    std::string missing;
    load(api.register_main_loop_callbacks, "register_main_loop_callbacks", missing);
    load(api.print_error_with_message, "print_error_with_message", missing);
    load(api.print_error, "print_error", missing);
    load(api.classdb_register_extension_class5, "classdb_register_extension_class5", missing);
    load(api.classdb_register_extension_class_method, "classdb_register_extension_class_method", missing);
    load(api.classdb_unregister_extension_class, "classdb_unregister_extension_class", missing);
    load(api.classdb_get_method_bind, "classdb_get_method_bind", missing);
    load(api.classdb_construct_object2, "classdb_construct_object2", missing);
    load(api.object_set_instance, "object_set_instance", missing);
    load(api.object_set_instance_binding, "object_set_instance_binding", missing);
    load(api.object_get_instance_binding, "object_get_instance_binding", missing);
    load(api.object_destroy, "object_destroy", missing);
    load(api.object_method_bind_ptrcall, "object_method_bind_ptrcall", missing);
    load(api.global_get_singleton, "global_get_singleton", missing);
    load(api.ref_set_object, "ref_set_object", missing);
    load(api.get_variant_from_type_constructor, "get_variant_from_type_constructor", missing);
    load(api.get_variant_to_type_constructor, "get_variant_to_type_constructor", missing);
    load(api.variant_get_type, "variant_get_type", missing);
    load(api.variant_new_nil, "variant_new_nil", missing);
    load(api.variant_new_copy, "variant_new_copy", missing);
    load(api.variant_destroy, "variant_destroy", missing);
    load(api.variant_stringify, "variant_stringify", missing);
    load(api.variant_get_ptr_constructor, "variant_get_ptr_constructor", missing);
    load(api.variant_get_ptr_destructor, "variant_get_ptr_destructor", missing);
    load(api.variant_get_ptr_builtin_method, "variant_get_ptr_builtin_method", missing);
    load(api.variant_get_ptr_utility_function, "variant_get_ptr_utility_function", missing);
    load(api.string_new_with_utf8_chars_and_len2, "string_new_with_utf8_chars_and_len2", missing);
    load(api.string_to_utf8_chars, "string_to_utf8_chars", missing);
    load(api.string_name_new_with_latin1_chars, "string_name_new_with_latin1_chars", missing);
    load(api.string_name_new_with_utf8_chars_and_len, "string_name_new_with_utf8_chars_and_len", missing);
    load(api.array_operator_index, "array_operator_index", missing);
    load(api.array_operator_index_const, "array_operator_index_const", missing);
    load(api.dictionary_operator_index, "dictionary_operator_index", missing);
    load(api.dictionary_operator_index_const, "dictionary_operator_index_const", missing);
    load_packed(type_packed_bytes, "packed_byte_array_operator_index", "packed_byte_array_operator_index_const", missing);
    load_packed(type_packed_int32, "packed_int32_array_operator_index", "packed_int32_array_operator_index_const", missing);
    load_packed(type_packed_int64, "packed_int64_array_operator_index", "packed_int64_array_operator_index_const", missing);
    load_packed(type_packed_float32, "packed_float32_array_operator_index", "packed_float32_array_operator_index_const", missing);
    load_packed(type_packed_float64, "packed_float64_array_operator_index", "packed_float64_array_operator_index_const", missing);
    load_packed(type_packed_strings, "packed_string_array_operator_index", "packed_string_array_operator_index_const", missing);
    if (!missing.empty()) {
        refusal = "tarsel_core: the engine lacks the interface function " + missing;
        return false;
    }

    // The value types converted elsewhere; only these get their TypeOps entries filled.
    const VariantType used[] = {type_bool, type_int, type_float, type_string, type_string_name, type_object,
                                type_dictionary, type_array, type_packed_bytes, type_packed_int32,
                                type_packed_int64, type_packed_float32, type_packed_float64, type_packed_strings};
    // Looked up once before the loop and reused for each container type.
    const void* size_name = static_string_name("size");
    const void* resize_name = static_string_name("resize");
    for (VariantType type : used) {
        TypeOps& ops = api.types[type];
        ops.to_variant = api.get_variant_from_type_constructor(type);
        ops.from_variant = api.get_variant_to_type_constructor(type);
        // In the engine's type order, Dictionary comes before Array and the packed arrays, so this
        // picks String and the containers; bool, int, float, StringName and Object keep null
        // construct and destroy.
        if (type == type_string || type >= type_dictionary) {
            ops.construct = api.variant_get_ptr_constructor(type, 0);
            ops.destroy = api.variant_get_ptr_destructor(type);
        }
        // Every container gets size; only Dictionary gets no resize.
        if (type >= type_dictionary) {
            ops.size = api.variant_get_ptr_builtin_method(type, size_name, hash_builtin_size);
            if (type != type_dictionary)
                ops.resize = api.variant_get_ptr_builtin_method(type, resize_name, hash_builtin_resize);
        }
    }
    // Fetched on its own because keys exists only on Dictionary.
    api.dictionary_keys = api.variant_get_ptr_builtin_method(type_dictionary, static_string_name("keys"), hash_dictionary_keys);
    return true;
}

}  // namespace tarsel::gde
