/*
 * Builds the FFmpeg arguments for opening a capture device and for listing devices and their
 * formats, once for DirectShow and once for Video4Linux2, and exposes each set as a DeviceRows
 * table of function pointers. Size and frame rate go through command_number, and the device always
 * comes last, after "-i".
 */
#include "camera/device_rows.h"

#include "camera/camera_commands.h"

namespace tarsel {
namespace {

std::string size_text(const CaptureRequest& r) {
    // Brace initialisation turns any narrowing of width or height into int64_t into a compile
    // error.
    return command_number(std::int64_t{r.w}) + "x" + command_number(std::int64_t{r.h});
}

std::vector<std::string> dshow_input(const CaptureRequest& r) {
    std::vector<std::string> args = {"-f", "dshow", "-video_size", size_text(r), "-framerate", command_number(r.fps)};
    // Only "mjpeg" and "h264" count as compressed here; any other codec string goes to
    // "-pixel_format".
    if (r.codec == "mjpeg" || r.codec == "h264") {
        args.insert(args.end(), {"-vcodec", r.codec});
    } else {
        args.insert(args.end(), {"-pixel_format", r.codec});
    }
    // DirectShow names a video device as "video=NAME", while v4l2 takes the device path as it
    // stands.
    args.insert(args.end(), {"-i", "video=" + r.dev});
    return args;
}

std::vector<std::string> dshow_list_devices() {
    return {"-hide_banner", "-list_devices", "true", "-f", "dshow", "-i", "dummy"};
}

std::vector<std::string> dshow_list_options(const std::string& device) {
    return {"-hide_banner", "-list_options", "true", "-f", "dshow", "-i", "video=" + device};
}

// Video4Linux2 names compressed formats and pixel formats alike with "-input_format".
std::vector<std::string> v4l2_input(const CaptureRequest& r) {
    return {"-f", "v4l2", "-video_size", size_text(r), "-framerate", command_number(r.fps),
            "-input_format", r.codec, "-i", r.dev};
}

std::vector<std::string> v4l2_list_devices() {
    return {"-hide_banner", "-list_devices", "true", "-f", "v4l2", "-i", "dummy"};
}

std::vector<std::string> v4l2_list_options(const std::string& device) {
    return {"-hide_banner", "-list_options", "true", "-f", "v4l2", "-i", device};
}

}  // namespace

// The initialiser order must match the field order of DeviceRows: input, list_devices,
// list_options.
const DeviceRows dshow_rows = {&dshow_input, &dshow_list_devices, &dshow_list_options};
const DeviceRows v4l2_rows = {&v4l2_input, &v4l2_list_devices, &v4l2_list_options};

}  // namespace tarsel
