// The platform's part of the camera's FFmpeg commands: how a capture device is opened and
// how devices and their formats are listed. Windows uses FFmpeg's DirectShow input, Linux
// its Video4Linux2 input; both sets are plain text work, built and tested everywhere, and
// the build picks the platform's set (device_platform_*.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarsel {

struct CaptureRequest;

struct DeviceRows {
    // The input rows of a capture device (not used with codec "file").
    std::vector<std::string> (*input)(const CaptureRequest& request);
    // The seven arguments that list the video devices, and those that list one device's formats.
    std::vector<std::string> (*list_devices)();
    std::vector<std::string> (*list_options)(const std::string& device);
};

// DirectShow: "-f dshow -video_size WxH -framerate F", "-vcodec" or "-pixel_format", "-i video=NAME".
extern const DeviceRows dshow_rows;
// Video4Linux2: "-f v4l2 -video_size WxH -framerate F -input_format C -i PATH".
extern const DeviceRows v4l2_rows;

// The rows of the platform this library is built for.
const DeviceRows& platform_device_rows();

}  // namespace tarsel
