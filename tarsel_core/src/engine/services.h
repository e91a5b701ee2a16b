// Calls into engine singletons that tarsel makes: project settings, the display server's
// window title, the audio server's mix rate, and engine errors. Main thread unless noted.
#pragma once

#include <cstdint>
#include <string>

namespace tarsel {

// The project setting `name` when it holds a String; empty for any other value or none.
std::string project_setting_text(const std::string& name);
// Whether the engine has the singleton `name`.
bool engine_has_singleton(const std::string& name);
// Sets the title of window `window` (0 is the main window); the text is passed unchanged.
void window_set_title(const std::string& text, std::int64_t window);
// The audio server's mix rate in Hz. Any thread.
double audio_mix_rate();
// Prints one line through the engine's print utility (the output panel and standard
// output). Any thread; never throws.
void print_engine_line(const std::string& text) noexcept;
// Prints an engine error. Any thread; never throws.
void print_engine_error(const std::string& text) noexcept;

}  // namespace tarsel
