// The library's life with the engine: the entry function's body, the initialize and
// deinitialize callbacks with the Core-done flag, the main-loop callbacks and stage_hook.
// Main thread only.
#pragma once

namespace tarsel {

// Stages of stage_hook: the engine's initialization levels, then main-loop start.
enum class HookStage { core = 0, servers = 1, scene = 2, editor = 3, main_loop_start = 4 };

// Body of the exported entry function; arguments are the engine's, passed on untouched.
bool extension_entry(const void* get_proc_address, void* library, void* initialization);

// Runs after each initialized level's registration and at main-loop start; at main-loop
// start it sets the main window's title from the project's name.
void stage_hook(HookStage stage);

// How long Core deinitialization waits for detached job threads to finish.
inline constexpr int detached_wait_ms = 5000;

}  // namespace tarsel
