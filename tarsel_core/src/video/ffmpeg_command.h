// The FFmpeg command lines of the video classes, as pure functions over their settings,
// and the number texts they hold. Numbers are written with std::to_chars, never through a
// locale (a decimal comma would break "-ss" and the filter options).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tarsel {

// The shortest decimal that reads back as the same double, in fixed notation (30 gives
// "30", 29.97 gives "29.97"); "inf", "-inf" or "nan" for those values.
std::string shortest_fixed(double value);
// Fixed notation with `decimals` digits after the point.
std::string fixed_text(double value, int decimals);

// Which frame-rate option this FFmpeg takes, from the text "ffmpeg -version" printed: the
// third word, split at ".", "-" and "n", gives the major version as its first piece that
// reads as an unsigned 32-bit decimal (an optional leading "+" allowed). "-vsync" for
// version 4 or older; "-fps_mode" otherwise, also when no version can be read.
std::string frame_rate_option_from_version(const std::string& version_text);
// How long the version probe may run before its child is killed (as long as a camera
// listing run): it runs on the engine's main thread.
inline constexpr std::chrono::milliseconds version_probe_limit{15000};
// One run of `ffmpeg` with "-version", standard input discarded, blocking at most `limit`
// (its exit status is not looked at). Camera.open probes on every open, VideoFrames once
// per path (below). Any thread.
struct VersionProbe {
    bool started = false;   // false: the program could not be started
    bool answered = false;  // ran to its end; false when killed at `limit` or at a library shut-down
    std::string rate_option = "-fps_mode";  // from the answer as above; "-fps_mode" without one
};
VersionProbe run_version_probe(const std::string& ffmpeg, std::chrono::milliseconds limit = version_probe_limit);
// The frame-rate option of run_version_probe. The answer of a program that ran to its end is kept
// per path for the process, so each FFmpeg is asked once; one that ran out of time gives
// "-fps_mode" and is asked again next time. Any thread.
std::string probe_frame_rate_option(const std::string& ffmpeg, std::chrono::milliseconds limit = version_probe_limit);

// The settings of one decoder run of VideoFrames.
struct DecoderCommand {
    std::string ffmpeg;
    std::string path;
    std::int32_t w = 2, h = 2;  // even, 2..16384
    double fps = 1.0;           // at least 1
    std::int32_t turn = 0;      // quarter turns clockwise; only turn & 3 is used
    double start = 0.0;         // file time (s) of t = 0
    double t0 = 0.0;            // t (s) of the run's first picture
    std::string rate_option = "-fps_mode";
};

// "fps={fps}:start_time={start+t0}:round=up", a ",transpose=clock" per quarter turn, then
// ",scale={w}:{h}:flags=bicubic".
std::string decoder_filter_chain(const DecoderCommand& c);
// The decoder's arguments after the program path: raw RGBA pictures on standard output,
// seeking the input to one second before the wanted point when t0 > 1; every filter
// picture passed through with its own time (the rate option set to "passthrough"), so a
// run that starts before the file's beginning keeps its leading pictures.
std::vector<std::string> decoder_arguments(const DecoderCommand& c);

// The arguments that decode the sound of `path` to 16 kHz mono 16-bit WAV on standard output.
std::vector<std::string> sound_arguments(const std::string& path);

}  // namespace tarsel
