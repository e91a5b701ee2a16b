// The FFmpeg command lines of the camera, as pure functions of their inputs: the capture,
// the recording and the device listings (the version probe is VideoFrames', ffmpeg_command.h). The device input
// rows are the platform's (device_rows.h); everything else is shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/process.h"

namespace tarsel {

// Longest side of a preview frame in pixels; `open` refuses larger sizes.
inline constexpr std::int64_t max_frame_side = 16384;

// Decimal text of a number: integers plainly; doubles as the shortest decimal that reads
// back as the same value, never with an exponent and without a fraction when whole.
std::string command_number(std::int64_t value);
std::string command_number(double value);

// A preview side from the script's `out_w` or `out_h`: 2 below 3, else the value with its
// lowest bit cleared. Nothing above max_frame_side.
std::optional<std::uint64_t> frame_side(std::int32_t requested);

// What `open` asks of the capture FFmpeg.
struct CaptureRequest {
    std::string dev;      // device name, or the video file with codec "file"
    std::string codec;    // "mjpeg", "h264", a pixel format name, or "file"
    std::int32_t w = 0, h = 0;
    double fps = 0;
    std::uint64_t frame_w = 2, frame_h = 2;
    std::int32_t turn = 0;
    std::int32_t lowres = 0;
    double show_fps = 0;
};

// The "-vf" chain of the RGBA preview output.
std::string preview_filter(const CaptureRequest& request);

// Arguments (after the program) of the capture FFmpeg, sending RGBA to `rgba_port` and
// MJPEG to `mjpeg_port` on 127.0.0.1.
std::vector<std::string> capture_args(const CaptureRequest& request, const std::string& rate_option,
                                      std::uint16_t rgba_port, std::uint16_t mjpeg_port);

// Arguments of the recording FFmpeg: MJPEG read from 127.0.0.1:`port`, copied into a
// Matroska file at `path`.
std::vector<std::string> record_args(double record_fps, std::uint16_t port, const std::string& path);

// How the recording FFmpeg is started: no standard streams, and not killed when this process
// dies but left to finish its file at the end of its input (our connection closes as we
// die), so that a killed or crashed engine loses no recording.
os::ChildStreams record_streams();

// The device names of a device listing: lines carrying the quoted name followed by
// " (video)" or " (audio, video)".
std::vector<std::string> parse_device_lines(const std::vector<std::string>& lines);

struct CameraFormat {
    std::string codec;
    std::int64_t w = 0, h = 0;
    double fps = 30;
};

// One option-listing line: the codec word, the "max s=" size and the "fps=" after it.
// Nothing when the line has no such format or it is smaller than 320 x 240.
std::optional<CameraFormat> parse_format_line(std::string_view line);

}  // namespace tarsel
