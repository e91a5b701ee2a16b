/*
 * Wraps single calls on engine singletons (ProjectSettings, Engine, DisplayServer, AudioServer)
 * and the engine's print and error output. Each function looks up its method bind once, fetches
 * the singleton on every call, and invokes it through a pointer call whose argument slots are
 * filled by this code. When the bind or singleton is missing, the function returns an empty, false
 * or zero result instead of calling. Printing falls back to standard output or standard error when
 * the engine entry points are absent.
 */
#include "engine/services.h"

#include <cstdio>

#include "engine/api.h"
#include "engine/values.h"

namespace tarsel {

using namespace gde;

namespace {

void* singleton(const char* name) { return api.global_get_singleton(static_string_name(name)); }

void* method_bind(const char* cls, const char* method, Int hash) {
    return api.classdb_get_method_bind(static_string_name(cls), static_string_name(method), hash);
}

}  // namespace

std::string project_setting_text(const std::string& name) {
    // The static is set on the first call and kept for the process, including a null result, so a
    // failed lookup makes every later call return empty.
    static void* bind = method_bind("ProjectSettings", "get_setting", hash_get_setting);
    void* settings = singleton("ProjectSettings");
    if (!bind || !settings) return {};
    String key(name);
    // A nil Variant goes as the second argument, and any non-String result, nil included, yields
    // an empty string below.
    Variant fallback;
    Variant result;
    const void* args[] = {key.ptr(), fallback.ptr()};
    api.object_method_bind_ptrcall(bind, settings, args, result.ptr());
    if (result.type() != type_string) return {};
    // The type check above guarantees read_variant yields a std::string here, so std::get cannot
    // throw.
    return std::get<std::string>(read_variant(result.ptr()).v);
}

bool engine_has_singleton(const std::string& name) {
    static void* bind = method_bind("Engine", "has_singleton", hash_has_singleton);
    void* engine = singleton("Engine");
    if (!bind || !engine) return false;
    // The interned name lives for the process, so repeated queries for one name reuse a single
    // StringName instead of building and freeing one each time.
    const void* key = kept_string_name(name);
    const void* args[] = {key};
    Bool answer = 0;
    api.object_method_bind_ptrcall(bind, engine, args, &answer);
    return answer != 0;
}

void window_set_title(const std::string& text, std::int64_t window) {
    static void* bind = method_bind("DisplayServer", "window_set_title", hash_window_set_title);
    void* display = singleton("DisplayServer");
    if (!bind || !display) return;
    String title(text);
    // The window id is passed by address as a 64-bit integer, the width pointer calls use for
    // every int.
    const void* args[] = {title.ptr(), &window};
    api.object_method_bind_ptrcall(bind, display, args, nullptr);
}

double audio_mix_rate() {
    static void* bind = method_bind("AudioServer", "get_mix_rate", hash_get_mix_rate);
    void* server = singleton("AudioServer");
    double rate = 0.0;
    // When the call is skipped, rate stays 0.0, so callers see a mix rate of 0 Hz.
    if (bind && server) api.object_method_bind_ptrcall(bind, server, nullptr, &rate);
    return rate;
}

void print_engine_line(const std::string& text) noexcept {
    // The utility is looked up on each call; before the interface is loaded the function pointer
    // is null and the text goes to standard output.
    const PtrUtilityFunction print =
        api.variant_get_ptr_utility_function
            ? api.variant_get_ptr_utility_function(static_string_name("print"), hash_utility_print)
            : nullptr;
    if (!print) {
        std::fprintf(stdout, "%s\n", text.c_str());
        return;
    }
    // Any exception from the conversion is swallowed to keep noexcept; the line is then silently
    // dropped.
    try {
        Slot line;
        write_variant(line.bytes, Value(text));
        const void* args[] = {line.bytes};
        print(nullptr, args, 1);
        api.variant_destroy(line.bytes);
    } catch (...) {
    }
}

void print_engine_error(const std::string& text) noexcept {
    // The function, file and line arguments are fixed, so engine error reports carry no call-site
    // position.
    if (api.print_error) api.print_error(text.c_str(), "tarsel", "tarsel_core", 0, 0);
    else std::fprintf(stderr, "ERROR: %s\n", text.c_str());
}

}  // namespace tarsel
