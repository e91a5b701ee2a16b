#include "core/entry.h"

#include <chrono>
#include <cstdio>

#include "engine/extension.h"
#include "engine/services.h"
#include "os/threads.h"

namespace tarsel {

namespace {

constexpr int level_core = 0;
constexpr int level_scene = 2;
constexpr int level_editor = 3;

bool core_done = false;
// The level whose initialization registered the Core classes, -1 when none did.
int core_registered_at = -1;

int known_level(int level) {
    if (level > level_editor) {
        std::fprintf(stderr, "WARNING: unknown initialization level %d\n", level);
        return level_scene;
    }
    return level;
}

void core_step(int level) {
    os::clear_stop();
    register_classes(Stage::core, level);
    core_registered_at = level;
    hand_over_main_loop_callbacks();
    stage_hook(HookStage::core);
}

void initialize(int level) {
    level = known_level(level);
    if (level == level_core) {
        core_done = true;
        core_step(level);
        return;
    }
    if (level == level_scene) {
        if (!core_done) {
            core_done = true;
            core_step(level);
            stage_hook(HookStage::servers);
        }
        register_classes(Stage::scene, level);
        stage_hook(HookStage::scene);
        return;
    }
    // Servers and Editor: no class of tarsel belongs to them.
    stage_hook(static_cast<HookStage>(level));
}

void deinitialize(int level) {
    level = known_level(level);
    const bool core_leaves = level == level_core || level == core_registered_at;
    if (core_leaves) {
        // Job threads run library code; none may outlive the Core classes. They are asked to
        // stop first, so a job inside a long step (a child process, a long computation)
        // returns between its steps instead of being abandoned.
        os::request_stop();
        os::wait_detached(std::chrono::milliseconds(detached_wait_ms));
    }
    if (level == level_core || (core_leaves && core_registered_at != level_core)) {
        core_done = false;
        release_startup_data();
    }
    unregister_classes(level);
    if (core_leaves) core_registered_at = -1;
}

void nothing() {}

void main_loop_start() { stage_hook(HookStage::main_loop_start); }

void set_title_from_project_name() {
    const std::string name = project_setting_text("application/config/name");
    if (name.empty()) return;
    if (!engine_has_singleton("DisplayServer")) return;
    window_set_title(name, 0);
}

}  // namespace

bool extension_entry(const void* get_proc_address, void* library, void* initialization) {
    const ExtensionHooks hooks{&initialize, &deinitialize, &main_loop_start, &nothing, &nothing};
    return open_extension(get_proc_address, library, initialization, hooks, level_scene);
}

void stage_hook(HookStage stage) {
    if (stage == HookStage::main_loop_start) set_title_from_project_name();
}

}  // namespace tarsel
