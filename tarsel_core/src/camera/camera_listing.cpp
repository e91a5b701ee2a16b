// Camera.list: the capture devices and formats FFmpeg's device listings give.
#include <chrono>

#include "camera/camera.h"
#include "camera/camera_commands.h"
#include "camera/device_rows.h"

namespace tarsel {

namespace {

// A hung device driver must not freeze the caller: a listing run still going after this is
// killed and its device skipped.
constexpr auto listing_limit = std::chrono::seconds(15);

// The lines FFmpeg writes to standard error; none when it cannot start or runs too long.
std::vector<std::string> run_collect_stderr(const std::string& program, const std::vector<std::string>& args,
                                            std::chrono::milliseconds limit) {
    const os::RunResult run = os::run_collect(program, args, limit);
    if (!run.started || run.timed_out) return {};
    return text_lines(run.err);
}

}  // namespace

ValueArray Camera::list(const std::string& ffmpeg) { return list_camera_devices(ffmpeg, listing_limit); }

ValueArray list_camera_devices(const std::string& ffmpeg, std::chrono::milliseconds limit) {
    const DeviceRows& rows = platform_device_rows();
    ValueArray devices;
    for (const std::string& name : parse_device_lines(run_collect_stderr(ffmpeg, rows.list_devices(), limit))) {
        ValueArray formats;
        for (const std::string& line : run_collect_stderr(ffmpeg, rows.list_options(name), limit)) {
            const std::optional<CameraFormat> format = parse_format_line(line);
            if (!format) continue;
            ValueDict entry;
            entry.set("codec", format->codec);
            entry.set("w", format->w);
            entry.set("h", format->h);
            entry.set("fps", format->fps);
            formats.emplace_back(std::move(entry));
        }
        if (formats.empty()) continue;
        ValueDict device;
        device.set("dev", name);
        device.set("name", name);
        device.set("formats", std::move(formats));
        devices.emplace_back(std::move(device));
    }
    return devices;
}

}  // namespace tarsel
