// The one table of engine interface functions, loaded once by the entry function, and the
// per-type operations of the engine value types that the conversions use. Main thread
// writes it once in load_api; every thread reads it afterwards.
#pragma once

#include <string>

#include "engine/gdextension.h"

namespace tarsel::gde {

// Constructors, destructor and element access of one engine value type.
struct TypeOps {
    PtrConstructor construct = nullptr;  // default constructor
    PtrDestructor destroy = nullptr;     // null for types without one (bool, int, float)
    VariantFromType to_variant = nullptr;
    TypeFromVariant from_variant = nullptr;
    PtrBuiltinMethod size = nullptr;    // containers only
    PtrBuiltinMethod resize = nullptr;  // packed arrays and Array
    PackedOperatorIndex index = nullptr;
    PackedOperatorIndexConst index_const = nullptr;
};

struct Api {
    void* library = nullptr;  // the token the engine gave the entry function
    GetProcAddress get_proc = nullptr;

    GetGodotVersion2 get_godot_version2 = nullptr;
    RegisterMainLoopCallbacks register_main_loop_callbacks = nullptr;
    PrintErrorWithMessage print_error_with_message = nullptr;
    PrintError print_error = nullptr;
    ClassdbRegisterExtensionClass5 classdb_register_extension_class5 = nullptr;
    ClassdbRegisterExtensionClassMethod classdb_register_extension_class_method = nullptr;
    ClassdbUnregisterExtensionClass classdb_unregister_extension_class = nullptr;
    ClassdbGetMethodBind classdb_get_method_bind = nullptr;
    ClassdbConstructObject2 classdb_construct_object2 = nullptr;
    ObjectSetInstance object_set_instance = nullptr;
    ObjectSetInstanceBinding object_set_instance_binding = nullptr;
    ObjectGetInstanceBinding object_get_instance_binding = nullptr;
    ObjectDestroy object_destroy = nullptr;
    ObjectMethodBindPtrcall object_method_bind_ptrcall = nullptr;
    GlobalGetSingleton global_get_singleton = nullptr;
    RefSetObject ref_set_object = nullptr;
    GetVariantFromTypeConstructor get_variant_from_type_constructor = nullptr;
    GetVariantToTypeConstructor get_variant_to_type_constructor = nullptr;
    VariantGetType variant_get_type = nullptr;
    VariantNewNil variant_new_nil = nullptr;
    VariantNewCopy variant_new_copy = nullptr;
    VariantDestroy variant_destroy = nullptr;
    VariantStringify variant_stringify = nullptr;
    VariantGetPtrConstructor variant_get_ptr_constructor = nullptr;
    VariantGetPtrDestructor variant_get_ptr_destructor = nullptr;
    VariantGetPtrBuiltinMethod variant_get_ptr_builtin_method = nullptr;
    VariantGetPtrUtilityFunction variant_get_ptr_utility_function = nullptr;
    StringNewWithUtf8CharsAndLen2 string_new_with_utf8_chars_and_len2 = nullptr;
    StringToUtf8Chars string_to_utf8_chars = nullptr;
    StringNameNewWithLatin1Chars string_name_new_with_latin1_chars = nullptr;
    StringNameNewWithUtf8CharsAndLen string_name_new_with_utf8_chars_and_len = nullptr;
    ArrayOperatorIndex array_operator_index = nullptr;
    ArrayOperatorIndexConst array_operator_index_const = nullptr;
    DictionaryOperatorIndex dictionary_operator_index = nullptr;
    DictionaryOperatorIndexConst dictionary_operator_index_const = nullptr;
    PtrBuiltinMethod dictionary_keys = nullptr;

    TypeOps types[type_max];
};

extern Api api;

// Loads every interface function into `api`. Returns false, with `refusal` set to a message
// naming both versions, when the engine is older than the one tarsel is built against, and
// false with the missing name when the engine lacks a function.
bool load_api(GetProcAddress get_proc, void* library, std::string& refusal);

}  // namespace tarsel::gde
