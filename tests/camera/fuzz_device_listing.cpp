// The camera's readers of FFmpeg's text on any bytes: standard error split into lines
// (bad UTF-8 repaired), device names from a listing, formats from option lines (DirectShow
// or Video4Linux2 shaped), and the version probe's reading. Checked: every name is a piece
// of its line, every format is at least 320 x 240 (its codec may be empty), every line is
// valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "camera/camera.h"
#include "camera/camera_commands.h"
#include "core/text.h"
#include "video/ffmpeg_command.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> lines = tarsel::text_lines(bytes);
    for (const std::string& line : lines) {
        if (!tarsel::is_valid_utf8(line) || line.find('\n') != std::string::npos) std::abort();
        if (const auto format = tarsel::parse_format_line(line)) {
            if (format->w < 320 || format->h < 240) std::abort();
        }
    }
    for (const std::string& name : tarsel::parse_device_lines(lines)) {
        bool found = false;
        for (const std::string& line : lines) found = found || line.find("\"" + name + "\" (") != std::string::npos;
        if (!found) std::abort();
    }
    const std::string option = tarsel::frame_rate_option_from_version(bytes);
    if (option != "-vsync" && option != "-fps_mode") std::abort();
    return 0;
}
