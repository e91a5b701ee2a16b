/*
 * Turns what `open` and `record` ask for into FFmpeg argument lists, and turns FFmpeg's device
 * listings back into device names and formats, with no side effects. capture_args builds one
 * FFmpeg run with two outputs from the same input video: RGBA raw frames through the
 * preview_filter chain, and an MJPEG stream that is copied or encoded. frame_side and
 * command_number shape the numbers on these command lines. parse_format_line relies on read_i32
 * and read_double, which accept a number only when it fills the whole word.
 */
#include "camera/camera_commands.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "camera/device_rows.h"
#include "core/text.h"

namespace tarsel {

// Any int64 with its sign fits in 20 characters, so the 32-byte buffer suffices and the result
// code is not checked.
std::string command_number(std::int64_t value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string command_number(double value) {
    // Fixed notation without a precision is the shortest text that reads back exactly;
    // the largest double needs 309 digits.
    char text[400];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    // Gives "0" if the text does not fit; 29.97 gives "29.97", and 30.0 gives "30".
    if (result.ec != std::errc()) return "0";
    return std::string(text, result.ptr);
}

// The limit is checked before the cast, and negatives fall into the "below 3" case before they
// reach it: -5 and 1 give 2, 3 gives 2, 641 gives 640, 16384 stays, and 16385 gives nothing.
std::optional<std::uint64_t> frame_side(std::int32_t requested) {
    if (requested > max_frame_side) return std::nullopt;
    if (requested < 3) return 2;
    return static_cast<std::uint64_t>(requested) & ~std::uint64_t{1};
}

namespace {

// A signed 32-bit decimal number with an optional leading "+" or "-".
std::optional<std::int32_t> read_i32(std::string_view text) {
    // from_chars takes no leading "+", so one is stripped here; "+-5" is refused so that the sign
    // cannot be given twice.
    bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
    std::int32_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be the number, so "640px" is refused; a value beyond int32 fails as out
    // of range.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> read_double(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    double value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string preview_filter(const CaptureRequest& request) {
    std::string chain;
    // Preview frames are dropped first, and only when a positive show_fps is below the capture
    // rate. For example, fps 60, show_fps 15, turn 1 and 640x360 give
    // "fps=15,transpose=clock,scale=640:360:flags=bilinear". Scaling comes last, so frame_w and
    // frame_h are the sizes after turning.
    if (request.show_fps > 0 && request.fps > request.show_fps) chain += "fps=" + command_number(request.show_fps) + ",";
    // turn & 3 counts clockwise quarter turns, so 5 turns once and -1 turns three times.
    for (std::int32_t i = 0; i < (request.turn & 3); ++i) chain += "transpose=clock,";
    chain += "scale=" + command_number(static_cast<std::int64_t>(request.frame_w)) + ":" +
             command_number(static_cast<std::int64_t>(request.frame_h)) + ":flags=bilinear";
    return chain;
}

std::vector<std::string> capture_args(const CaptureRequest& request, const std::string& rate_option,
                                      std::uint16_t rgba_port, std::uint16_t mjpeg_port) {
    const bool file = request.codec == "file";
    const bool mjpeg = request.codec == "mjpeg";
    std::vector<std::string> args = {"-hide_banner", "-nostats", "-loglevel", "error", "-nostdin", "-copyts"};
    // A device's first pictures are shown without waiting for the stream analysis. A looped
    // file is read at its own pace anyway, and there this would cost more than latency:
    // FFmpeg drops the packets it analysed, so the file's first picture is lost, each loop
    // comes one picture short and its first picture repeats the time of the previous loop's
    // last one, which the MJPEG encoder may refuse, ending the capture.
    if (!file) args.insert(args.end(), {"-fflags", "nobuffer"});
    args.insert(args.end(), {"-flags", "low_delay", "-threads", "1", "-thread_queue_size", "64"});
    if (request.lowres >= 1 && mjpeg) {
        args.insert(args.end(), {"-lowres", command_number(std::int64_t{request.lowres})});
    }
    if (file) {
        args.insert(args.end(), {"-re", "-stream_loop", "-1", "-i", request.dev});
    } else {
        const std::vector<std::string> input = platform_device_rows().input(request);
        args.insert(args.end(), input.begin(), input.end());
    }
    // Output options apply to the URL that follows them, so each output lists its own map and rate
    // option. The caller's rate_option is set to passthrough, so frames keep their timestamps and
    // are neither duplicated nor dropped; -flush_packets 1 sends each frame at once.
    args.insert(args.end(), {"-map", "0:v", "-an", "-sn", "-dn", "-vf", preview_filter(request), "-pix_fmt", "rgba",
                             "-f", "rawvideo", "-flush_packets", "1", rate_option, "passthrough",
                             "tcp://127.0.0.1:" + command_number(std::int64_t{rgba_port})});
    // The second output maps the same video again with no -vf, so the MJPEG stream carries the
    // unscaled, unturned picture.
    args.insert(args.end(), {"-map", "0:v", "-an", "-sn", "-dn", rate_option, "passthrough"});
    if (mjpeg) {
        args.insert(args.end(), {"-c:v", "copy"});
    } else {
        args.insert(args.end(), {"-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj422p"});
    }
    args.insert(args.end(), {"-f", "mjpeg", "-flush_packets", "1",
                             "tcp://127.0.0.1:" + command_number(std::int64_t{mjpeg_port})});
    return args;
}

std::vector<std::string> record_args(double record_fps, std::uint16_t port, const std::string& path) {
    return {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "mjpeg", "-framerate",
            command_number(record_fps), "-i", "tcp://127.0.0.1:" + command_number(std::int64_t{port}),
            "-c:v", "copy", "-f", "matroska", path};
}

os::ChildStreams record_streams() {
    os::ChildStreams streams;
    streams.at_our_death = os::AtOurDeath::finish;
    return streams;
}

// Finds the earliest match of either mark and takes the text between the line's first quote and
// that mark. For `  "Cam A" (video)`, quote is 2, mark is 8, and the name is "Cam A". A line whose
// first quote belongs to the mark itself has no name and is skipped.
std::vector<std::string> parse_device_lines(const std::vector<std::string>& lines) {
    // FFmpeg 5 and later mark a device that has sound as well as pictures "(audio, video)".
    static constexpr std::string_view marks[] = {"\" (video)", "\" (audio, video)"};
    std::vector<std::string> names;
    for (const std::string& line : lines) {
        std::size_t mark = std::string::npos;
        for (std::string_view m : marks) mark = std::min(mark, line.find(m));
        if (mark == std::string::npos) continue;
        const std::size_t quote = line.find('"');
        if (quote == mark) continue;
        names.push_back(line.substr(quote + 1, mark - quote - 1));
    }
    return names;
}

std::optional<CameraFormat> parse_format_line(std::string_view line) {
    CameraFormat format;
    bool found = false;
    // The first word that starts with "vcodec=" or "pixel_format=" gives the codec, and both loops
    // stop there.
    for (std::string_view word : split_words(line)) {
        for (std::string_view key : {std::string_view("vcodec="), std::string_view("pixel_format=")}) {
            if (starts_with(word, key)) {
                format.codec = std::string(word.substr(key.size()));
                found = true;
                break;
            }
        }
        if (found) break;
    }
    if (!found) return std::nullopt;
    const std::size_t max_at = line.find("max s=");
    if (max_at == std::string_view::npos) return std::nullopt;
    // Only the words after "max s=" count. For "vcodec=mjpeg min s=640x480 fps=5 max s=1920x1080
    // fps=30", the size is 1920x1080 and the rate is 30; an unreadable or missing fps keeps the
    // default of 30.
    const std::vector<std::string_view> words = split_words(line.substr(max_at + 6));
    if (words.empty()) return std::nullopt;
    const std::size_t x = words[0].find('x');
    if (x == std::string_view::npos) return std::nullopt;
    const auto w = read_i32(words[0].substr(0, x));
    const auto h = read_i32(words[0].substr(x + 1));
    if (!w || !h) return std::nullopt;
    format.w = *w;
    format.h = *h;
    if (words.size() > 1 && starts_with(words[1], "fps=")) {
        if (const auto fps = read_double(words[1].substr(4))) format.fps = *fps;
    }
    if (format.w < 320 || format.h < 240) return std::nullopt;
    return format;
}

}  // namespace tarsel
