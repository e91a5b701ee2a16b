/*
 * Turns video settings into FFmpeg argument lists and picks the frame-rate option a given FFmpeg
 * accepts. Numbers go through std::to_chars, so their text never depends on the locale.
 * run_version_probe runs the program with -version and hands its output to
 * frame_rate_option_from_version. probe_frame_rate_option keeps each answered result in a
 * process-wide, mutex-guarded map keyed by program path. decoder_arguments puts
 * decoder_filter_chain and the chosen rate option into one command.
 */
#include "video/ffmpeg_command.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include "os/process.h"

namespace tarsel {

std::string shortest_fixed(double value) {
    // A double in fixed notation has at most 309 digits before and 1074 after the point.
    char text[1100];
    // Without a precision, fixed to_chars writes the fewest digits that read back as the same
    // value.
    const auto done = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    return done.ec == std::errc() ? std::string(text, done.ptr) : std::string("0");
}

std::string fixed_text(double value, int decimals) {
    // 400 characters hold any double's 309 integer digits, a sign and the few decimals used here;
    // a failed conversion gives "0".
    char text[400];
    const auto done = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return done.ec == std::errc() ? std::string(text, done.ptr) : std::string("0");
}

namespace {

// An unsigned 32-bit decimal with an optional leading "+", the whole piece.
bool read_u32(const std::string& piece, std::uint32_t& out) {
    const char* first = piece.data();
    const char* last = first + piece.size();
    // from_chars takes no leading "+", so it is skipped by hand; an empty piece or a lone "+" is
    // rejected.
    if (first != last && *first == '+') ++first;
    if (first == last) return false;
    const auto done = std::from_chars(first, last, out);
    // The whole piece must parse, so "4a" fails.
    return done.ec == std::errc() && done.ptr == last;
}

}  // namespace

std::string frame_rate_option_from_version(const std::string& version_text) {
    std::istringstream words(version_text);
    std::string word;
    // Reads the third word, e.g. "4.4.2" from "ffmpeg version 4.4.2 ..."; with fewer than three
    // words the newer option is assumed.
    for (int i = 0; i < 3; ++i)
        if (!(words >> word)) return "-fps_mode";
    std::string piece;
    auto try_piece = [&](std::uint32_t& major) {
        const bool ok = read_u32(piece, major);
        // The piece is cleared even when it fails. So "n5.1" tries an empty piece at 'n', fails,
        // and then reads 5 at '.'.
        piece.clear();
        return ok;
    };
    std::uint32_t major = 0;
    for (char c : word) {
        if (c == '.' || c == '-' || c == 'n') {
            if (try_piece(major)) return major <= 4 ? "-vsync" : "-fps_mode";
        } else {
            piece += c;
        }
    }
    // The last piece has no separator after it, so a word "4" alone gives -vsync.
    if (try_piece(major)) return major <= 4 ? "-vsync" : "-fps_mode";
    return "-fps_mode";
}

VersionProbe run_version_probe(const std::string& ffmpeg, std::chrono::milliseconds limit) {
    const os::RunResult run = os::run_collect(ffmpeg, {"-version"}, limit);
    VersionProbe probe;
    probe.started = run.started;
    // An answer counts only when the run started and was neither timed out nor stopped.
    probe.answered = run.started && !run.timed_out && !run.stopped;
    if (probe.answered) probe.rate_option = frame_rate_option_from_version(run.out);
    return probe;
}

std::string probe_frame_rate_option(const std::string& ffmpeg, std::chrono::milliseconds limit) {
    static std::mutex lock;
    // Allocated with new and never freed, so it is never destroyed at exit.
    static auto* known = new std::map<std::string, std::string>;
    {
        std::lock_guard guard(lock);
        // The lock is not held during the probe, so a slow program does not hold up other paths.
        // Two threads may probe the same path at once, and emplace keeps the first answer.
        if (auto it = known->find(ffmpeg); it != known->end()) return it->second;
    }
    const VersionProbe probe = run_version_probe(ffmpeg, limit);
    if (probe.answered) {
        std::lock_guard guard(lock);
        known->emplace(ffmpeg, probe.rate_option);
    }
    return probe.rate_option;
}

std::string decoder_filter_chain(const DecoderCommand& c) {
    std::string chain = "fps=" + shortest_fixed(c.fps) + ":start_time=" + fixed_text(c.start + c.t0, 6) + ":round=up";
    // turn & 3 maps any turn to 0..3: 5 gives one transpose and -1 gives three.
    for (int i = 0; i < (c.turn & 3); ++i) chain += ",transpose=clock";
    chain += ",scale=" + std::to_string(c.w) + ":" + std::to_string(c.h) + ":flags=bicubic";
    return chain;
}

std::vector<std::string> decoder_arguments(const DecoderCommand& c) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-copyts"};
    // Start 2 and t0 10 give -ss 11.0000 while the filter starts at 12.000000. -copyts keeps file
    // times, so the filter's start_time still names the same point after the seek.
    if (c.t0 > 1.0) {
        args.push_back("-ss");
        args.push_back(fixed_text(c.start + c.t0 - 1.0, 4));
    }
    args.push_back("-i");
    args.push_back(c.path);
    for (const char* a : {"-an", "-sn", "-dn", "-vf"}) args.push_back(a);
    args.push_back(decoder_filter_chain(c));
    // The chosen option takes "passthrough" as its value.
    args.push_back(c.rate_option);
    args.push_back("passthrough");
    for (const char* a : {"-pix_fmt", "rgba", "-f", "rawvideo", "pipe:1"}) args.push_back(a);
    return args;
}

std::vector<std::string> sound_arguments(const std::string& path) {
    return {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", path, "-vn", "-ac", "1", "-ar", "16000",
            "-c:a", "pcm_s16le", "-f", "wav", "pipe:1"};
}

}  // namespace tarsel
