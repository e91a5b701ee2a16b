// One-shot runs of the host program, each watched by the calling thread until it ends:
// listing the instrument classes of bundles ("scan"), and rendering a performance offline
// through a job file into a WAV file ("video").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/session.h"

namespace tarsel::plugins {

// One instrument class found by scan; a value missing from the host's line is "".
struct ScanEntry {
    std::string bundle, cid, name, vendor, sub;
    friend bool operator==(const ScanEntry&, const ScanEntry&) = default;
};

// Runs "scan <bundle>" once per bundle, each allowed max(seconds, 1) s (NaN: 1 s), and keeps
// the classes whose "sub" contains "Instrument". A bundle whose child cannot start or does
// not finish in time adds nothing. Blocks.
std::vector<ScanEntry> scan_bundles(const std::string& helper, const std::vector<std::string>& bundles,
                                    double seconds);

// The instrument classes in the host's scan output (lines of JSON objects).
std::vector<ScanEntry> parse_scan_output(std::string_view text);

// The job file text: compact JSON, members sorted by name, NaN and infinities as null;
// full rows of 5 notes values and 2 pedal values, a trailing partial row dropped.
std::string job_text(const std::string& cid, const std::vector<std::uint8_t>& state, const std::vector<double>& notes,
                     const std::vector<double>& pedals, double from, double length, double rate);

// The frame count of a "frames N" progress line: N trimmed, unsigned decimal with an
// optional "+", or 0 when it is not one. Nothing when the line is not a progress line.
std::optional<std::uint64_t> progress_frames(std::string_view line);

// Progress and stop flag of a PluginHost's renders, shared with the progress thread.
struct RenderControl {
    std::shared_ptr<std::atomic<std::uint64_t>> rendered = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    // How long a render child may print nothing (no progress line, no other line) before it
    // counts as hung: as long as an instrument may take to open. The host reports progress
    // every half second of sound rendered.
    std::chrono::milliseconds quiet_limit{120000};
};

// Writes `path`.job.json, runs "video <bundle> <job> <path>" to its end (or until `stop` is
// set, the child has printed nothing for `quiet_limit`, or the library is stopping, each of
// which ends it), counts "frames N" progress into `rendered`, prints the host's other lines,
// and deletes the job file once the child has ended (unless writing it failed). True only
// when the host program exited with status 0. Blocks.
bool render_job(const RenderControl& control, const PrintLine& print, const std::string& helper,
                const std::string& bundle, const std::string& cid, const std::vector<std::uint8_t>& state,
                const std::vector<double>& notes, const std::vector<double>& pedals, double from, double length,
                double rate, const std::string& path);

}  // namespace tarsel::plugins
