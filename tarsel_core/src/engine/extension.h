// The engine side of the library's life: the entry function's work (interface load, version
// check, initialization record), class registration per stage, and the main-loop callbacks.
// What happens at each level is the caller's (lib/entry); this layer only carries it out.
// Main thread only.
#pragma once

#include "engine/binding.h"

namespace tarsel {

struct ExtensionHooks {
    void (*initialize)(int level);
    void (*deinitialize)(int level);
    void (*main_loop_start)();
    void (*main_loop_shutdown)();
    void (*main_loop_frame)();
};

// The entry function's work. `get_proc_address`, `library` and `initialization` are the
// engine's arguments, passed on untouched. Returns false, after printing the reason, when
// the engine is too old or lacks an interface function; the engine then does not use us.
bool open_extension(const void* get_proc_address, void* library, void* initialization,
                    const ExtensionHooks& hooks, int minimum_level);

// Hands the three main-loop callbacks of the start-up data to the engine.
void hand_over_main_loop_callbacks();
// Releases the start-up data that open_extension allocated. Idempotent.
void release_startup_data();

// Registers every class of `stage` with the engine, remembering that `level` did it.
void register_classes(Stage stage, int level);
// Unregisters, newest first, every class that `level` registered.
void unregister_classes(int level);

}  // namespace tarsel
