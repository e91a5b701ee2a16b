/*
 * Carries out the library entry. open_extension loads the interface through load_api, stores the
 * caller's hooks, and fills the engine's initialization record with forwarders that call those
 * hooks. The start-up data, owned here, holds the main-loop callbacks:
 * hand_over_main_loop_callbacks passes them to the engine and release_startup_data frees them. The
 * forwarders read hooks_now, so the hooks take effect only once open_extension has succeeded.
 */
#include "engine/extension.h"

#include <cstdio>
#include <string>

#include "engine/api.h"

namespace tarsel {

using namespace gde;

namespace {

// The forwarders below get only a level or nothing from the engine, so this copy is their only way
// to reach the hooks.
ExtensionHooks hooks_now{};

// What the engine keeps as the initialization record's userdata.
struct StartupData {
    MainLoopCallbacks callbacks;
};
// Null until open_extension succeeds and again after release_startup_data; while it is null,
// hand_over_main_loop_callbacks does nothing.
StartupData* startup = nullptr;

void on_initialize(void*, InitializationLevel level) { hooks_now.initialize(level); }
void on_deinitialize(void*, InitializationLevel level) { hooks_now.deinitialize(level); }
void on_start() { hooks_now.main_loop_start(); }
void on_shutdown() { hooks_now.main_loop_shutdown(); }
void on_frame() { hooks_now.main_loop_frame(); }

}  // namespace

bool open_extension(const void* get_proc_address, void* library, void* initialization,
                    const ExtensionHooks& hooks, int minimum_level) {
    std::string refusal;
    // On refusal the reason is printed through the engine's print_error if load_api obtained it,
    // else through one looked up directly, else to stderr.
    if (!load_api(reinterpret_cast<GetProcAddress>(const_cast<void*>(get_proc_address)), library, refusal)) {
        if (api.print_error) api.print_error(refusal.c_str(), "open_extension", "tarsel_core", 0, 0);
        else if (auto print = reinterpret_cast<PrintError>(api.get_proc("print_error")))
            print(refusal.c_str(), "open_extension", "tarsel_core", 0, 0);
        else std::fprintf(stderr, "ERROR: %s\n", refusal.c_str());
        return false;
    }
    hooks_now = hooks;
    // Any earlier start-up data is freed first, so a second successful call does not leak it.
    release_startup_data();
    startup = new StartupData{MainLoopCallbacks{&on_start, &on_shutdown, &on_frame}};
    auto* init = static_cast<Initialization*>(initialization);
    init->minimum_initialization_level = static_cast<InitializationLevel>(minimum_level);
    init->userdata = startup;
    init->initialize = &on_initialize;
    init->deinitialize = &on_deinitialize;
    return true;
}

void hand_over_main_loop_callbacks() {
    if (startup) api.register_main_loop_callbacks(api.library, &startup->callbacks);
}

void release_startup_data() {
    delete startup;
    startup = nullptr;
}

}  // namespace tarsel
