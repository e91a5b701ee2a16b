// Our declarations of the part of the engine's C extension interface that tarsel calls:
// opaque pointer kinds, enums, records and the function-pointer types that
// get_proc_address hands out. Written from the interface's published ABI (x86-64):
// Variant 24 bytes, String/StringName/Array/Dictionary 8, packed arrays 16.
// Only src/engine and the stand-in engine include this header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarsel::gde {

using Bool = std::uint8_t;
using Int = std::int64_t;

// Sizes of the engine's value representations.
inline constexpr std::size_t variant_size = 24;
// Each size is the byte count a caller reserves for an r_dest or r_return of that kind before an
// interface function writes into it. A packed array, for example, needs 16 bytes, twice a String's
// 8.
inline constexpr std::size_t string_size = 8;
inline constexpr std::size_t string_name_size = 8;
inline constexpr std::size_t array_size = 8;
inline constexpr std::size_t dictionary_size = 8;
inline constexpr std::size_t packed_array_size = 16;

// These numbers are the engine's own and are not consecutive, because only the types tarsel uses
// are named. binding.h's Conv specializations hard-code the same numbers (Conv<PackedBytes> uses
// 29), so both must change together.
enum VariantType : std::int32_t {
    type_nil = 0,
    type_bool = 1,
    type_int = 2,
    type_float = 3,
    type_string = 4,
    type_string_name = 21,
    type_object = 24,
    type_dictionary = 27,
    type_array = 28,
    type_packed_bytes = 29,
    type_packed_int32 = 30,
    type_packed_int64 = 31,
    type_packed_float32 = 32,
    type_packed_float64 = 33,
    type_packed_strings = 34,
    type_max = 39,
};

// Stage in binding.h uses the same numbers (core 0, scene 2), and open_extension casts its int
// minimum_level straight into this type.
enum InitializationLevel : std::int32_t {
    level_core = 0,
    level_servers = 1,
    level_scene = 2,
    level_editor = 3,
};

// These are the kinds a CallError carries back to the engine. CallFailure::kind in binding.h holds
// one of them, for example call_invalid_argument together with the failing argument's position.
enum CallErrorKind : std::int32_t {
    call_ok = 0,
    call_invalid_method = 1,
    call_invalid_argument = 2,
    call_too_many_arguments = 3,
    call_too_few_arguments = 4,
    call_instance_is_null = 5,
    call_method_not_const = 6,
};

// Each value is a distinct bit (1, 4, 32), so they can be ORed together into
// ClassMethodInfo::method_flags.
enum MethodFlags : std::uint32_t {
    method_normal = 1,
    method_const = 4,
    method_static = 32,
};

// The meta numbers of binding.h's Conv specializations match these: int32_t uses 3 and float uses
// 9. They tell the engine the C++ width behind a type_int or type_float value.
enum ArgumentMetadata : std::int32_t {
    meta_none = 0,
    meta_int32 = 3,
    meta_int64 = 4,
    meta_float32 = 9,
    meta_float64 = 10,
};

// Usage value for PropertyInfo::usage. usage_nil_is_variant below is a single bit that can be ORed
// onto it.
inline constexpr std::uint32_t usage_default = 6;
// Property hint of an Array whose hint string names its element type.
inline constexpr std::uint32_t property_hint_array_type = 31;
// Marks a nil-typed result or parameter as "any value" rather than "nothing".
inline constexpr std::uint32_t usage_nil_is_variant = 131072;

// Written by a call_func through r_error on failure. error is a CallErrorKind; for
// call_invalid_argument, argument gives the position and expected the VariantType wanted, as
// CallFailure and ArgumentError carry them.
struct CallError {
    std::int32_t error;
    std::int32_t argument;
    std::int32_t expected;
};

// Filled by GetGodotVersion. GodotVersion2 below, filled by GetGodotVersion2, starts with the same
// three numbers and adds a combined hex value and build details.
struct GodotVersion {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t patch;
    const char* string;
};

struct GodotVersion2 {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t patch;
    std::uint32_t hex;
    const char* status;
    const char* build;
    const char* hash;
    std::uint64_t timestamp;
    const char* string;
};

// Describes one parameter or result. name and class_name point to StringNames and hint_string to a
// String, all typed void* here. class_name matters for type_object entries, and hint_string
// carries the element type name when hint is property_hint_array_type.
struct PropertyInfo {
    VariantType type;
    void* name;        // StringName*
    void* class_name;  // StringName*
    std::uint32_t hint;
    void* hint_string;  // String*
    std::uint32_t usage;
};

using MethodCall = void (*)(void* method_userdata, void* instance, const void* const* args,
                            Int argument_count, void* r_return, CallError* r_error);
using MethodPtrCall = void (*)(void* method_userdata, void* instance, const void* const* args,
                               void* r_return);

// The registration record of one method. arguments_info and arguments_metadata are arrays of
// argument_count entries. method_userdata is handed back as the first argument of call_func and
// ptrcall_func, the variant form and pointer-call form that MethodDef::call_variant and call_ptr
// provide.
struct ClassMethodInfo {
    void* name;  // StringName*
    void* method_userdata;
    MethodCall call_func;
    MethodPtrCall ptrcall_func;
    std::uint32_t method_flags;
    Bool has_return_value;
    PropertyInfo* return_value_info;
    ArgumentMetadata return_value_metadata;
    std::uint32_t argument_count;
    PropertyInfo* arguments_info;
    ArgumentMetadata* arguments_metadata;
    std::uint32_t default_argument_count;
    void** default_arguments;
};

using ClassCallVirtual = void (*)(void* instance, const void* const* args, void* r_return);

// Creation record of an extension class, fourth form.
struct ClassCreationInfo4 {
    // Field order and types must match the engine's layout exactly, since a pointer to this record
    // crosses the interface. Slots typed void* here still take their pointer-sized place, so later
    // offsets stay right.
    Bool is_virtual;
    Bool is_abstract;
    Bool is_exposed;
    Bool is_runtime;
    const void* icon_path;  // String*
    void* set_func;
    void* get_func;
    void* get_property_list_func;
    void* free_property_list_func;
    void* property_can_revert_func;
    void* property_get_revert_func;
    void* validate_property_func;
    void* notification_func;
    void* to_string_func;
    void* reference_func;
    void* unreference_func;
    // Both functions receive class_userdata. create_instance_func returns the instance, which
    // free_instance_func takes back.
    void* (*create_instance_func)(void* class_userdata, Bool notify_postinitialize);
    void (*free_instance_func)(void* class_userdata, void* instance);
    void* (*recreate_instance_func)(void* class_userdata, void* object);
    // Looks up a virtual by name and hash and returns its ClassCallVirtual, such as a
    // VirtualThunk::call from a ClassInfo's virtuals list, whose entries store exactly that name,
    // hash and function.
    ClassCallVirtual (*get_virtual_func)(void* class_userdata, const void* name, std::uint32_t hash);
    void* get_virtual_call_data_func;
    void* call_virtual_with_data_func;
    void* class_userdata;
};

// Passed, together with a token, to ObjectSetInstanceBinding and ObjectGetInstanceBinding.
// create_callback and free_callback get that token as their first argument.
struct InstanceBindingCallbacks {
    void* (*create_callback)(void* token, void* instance);
    void (*free_callback)(void* token, void* instance, void* binding);
    Bool (*reference_callback)(void* token, void* binding, Bool reference);
};

// open_extension fills this with on_start, on_shutdown and on_frame, and RegisterMainLoopCallbacks
// hands it to the engine.
struct MainLoopCallbacks {
    void (*startup_func)();
    void (*shutdown_func)();
    void (*frame_func)();
};

// The record the entry function fills through its r_initialization pointer. userdata is passed
// back as the first argument of initialize and deinitialize.
struct Initialization {
    InitializationLevel minimum_initialization_level;
    void* userdata;
    void (*initialize)(void* userdata, InitializationLevel level);
    void (*deinitialize)(void* userdata, InitializationLevel level);
};

using InterfaceFunction = void (*)();
using GetProcAddress = InterfaceFunction (*)(const char* name);
using InitializationFunction = Bool (*)(GetProcAddress get_proc_address, void* library,
                                        Initialization* r_initialization);

// Function-pointer types of the interface functions, one per name that get_proc_address answers.
using PtrConstructor = void (*)(void* r_dest, const void* const* args);
using PtrDestructor = void (*)(void* self);
using PtrBuiltinMethod = void (*)(void* base, const void* const* args, void* r_return, int argument_count);
using VariantFromType = void (*)(void* r_variant, void* type_value);
using TypeFromVariant = void (*)(void* r_type_value, void* variant);

using GetGodotVersion = void (*)(GodotVersion* r_version);
using GetGodotVersion2 = void (*)(GodotVersion2* r_version);
using RegisterMainLoopCallbacks = void (*)(void* library, const MainLoopCallbacks* callbacks);
using PrintErrorWithMessage = void (*)(const char* description, const char* message, const char* function,
                                       const char* file, std::int32_t line, Bool editor_notify);
using PrintError = void (*)(const char* description, const char* function, const char* file,
                            std::int32_t line, Bool editor_notify);
using ClassdbRegisterExtensionClass5 = void (*)(void* library, const void* class_name,
                                                const void* parent_class_name,
                                                const ClassCreationInfo4* info);
using ClassdbRegisterExtensionClassMethod = void (*)(void* library, const void* class_name,
                                                     const ClassMethodInfo* method_info);
using ClassdbUnregisterExtensionClass = void (*)(void* library, const void* class_name);
using ClassdbGetMethodBind = void* (*)(const void* class_name, const void* method_name, Int hash);
using ClassdbConstructObject2 = void* (*)(const void* class_name);
using ObjectSetInstance = void (*)(void* object, const void* class_name, void* instance);
using ObjectSetInstanceBinding = void (*)(void* object, void* token, void* binding,
                                          const InstanceBindingCallbacks* callbacks);
using ObjectGetInstanceBinding = void* (*)(void* object, void* token,
                                           const InstanceBindingCallbacks* callbacks);
using ObjectDestroy = void (*)(void* object);
using ObjectMethodBindPtrcall = void (*)(void* method_bind, void* object, const void* const* args,
                                         void* r_return);
using GlobalGetSingleton = void* (*)(const void* name);
using RefSetObject = void (*)(void* ref, void* object);
using GetVariantFromTypeConstructor = VariantFromType (*)(VariantType type);
using GetVariantToTypeConstructor = TypeFromVariant (*)(VariantType type);
using VariantGetType = VariantType (*)(const void* variant);
using VariantNewNil = void (*)(void* r_dest);
using VariantNewCopy = void (*)(void* r_dest, const void* source);
using VariantDestroy = void (*)(void* variant);
using VariantStringify = void (*)(const void* variant, void* r_string);
using VariantGetPtrConstructor = PtrConstructor (*)(VariantType type, std::int32_t constructor);
using VariantGetPtrDestructor = PtrDestructor (*)(VariantType type);
using VariantGetPtrBuiltinMethod = PtrBuiltinMethod (*)(VariantType type, const void* method_name, Int hash);
// A utility function of the engine (print, ...); vararg ones take Variants as arguments.
using PtrUtilityFunction = void (*)(void* r_return, const void* const* args, int argument_count);
using VariantGetPtrUtilityFunction = PtrUtilityFunction (*)(const void* function_name, Int hash);
using StringNewWithUtf8CharsAndLen2 = Int (*)(void* r_dest, const char* contents, Int size);
using StringToUtf8Chars = Int (*)(const void* string, char* r_text, Int max_write_length);
using StringNameNewWithLatin1Chars = void (*)(void* r_dest, const char* contents, Bool is_static);
using StringNameNewWithUtf8CharsAndLen = void (*)(void* r_dest, const char* contents, Int size);
using ArrayOperatorIndex = void* (*)(void* array, Int index);
using ArrayOperatorIndexConst = void* (*)(const void* array, Int index);
using DictionaryOperatorIndex = void* (*)(void* dictionary, const void* key);
using DictionaryOperatorIndexConst = void* (*)(const void* dictionary, const void* key);
using PackedOperatorIndex = void* (*)(void* packed, Int index);
using PackedOperatorIndexConst = const void* (*)(const void* packed, Int index);

// Engine method hashes (pointer-call signatures) that tarsel calls.
inline constexpr Int hash_utility_print = 2648703342;
// Each hash goes, alongside a name, to ClassdbGetMethodBind, VariantGetPtrBuiltinMethod or
// VariantGetPtrUtilityFunction. Each of these takes an Int hash to pick the pointer-call signature
// of that name.
inline constexpr Int hash_builtin_size = 3173160232;
inline constexpr Int hash_builtin_resize = 848867239;
inline constexpr Int hash_dictionary_keys = 4144163970;
inline constexpr Int hash_get_setting = 223050753;
inline constexpr Int hash_has_singleton = 2619796661;
inline constexpr Int hash_window_set_title = 441246282;
inline constexpr Int hash_get_mix_rate = 1740695150;
inline constexpr Int hash_notification = 4023243586;

}  // namespace tarsel::gde
