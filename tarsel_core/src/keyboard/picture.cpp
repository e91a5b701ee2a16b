#include "keyboard/picture.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <numeric>
#include <thread>
#include <utility>

#include "os/files.h"
#include "os/process.h"

namespace tarsel::keyboard {

namespace {

constexpr std::size_t grab_row_bytes = grab_width * 3;
constexpr std::size_t grab_min_rows = 16;

// Redness of every (R, G) pair, filled once: the per-pixel division is the still's main cost.
const std::array<std::int16_t, 256 * 256>& redness_table() {
    static const auto table = [] {
        std::array<std::int16_t, 256 * 256> t{};
        for (int r = 0; r < 256; ++r) {
            for (int g = 0; g < 256; ++g) {
                int u = r - g;
                if (r > 60) u = std::max(u, (r - g) * 160 / r);
                t[static_cast<std::size_t>(r * 256 + g)] = static_cast<std::int16_t>(u);
            }
        }
        return t;
    }();
    return table;
}

}  // namespace

std::vector<std::string> grab_arguments(const std::string& path, double t, std::int32_t turn) {
    std::string filter;
    for (std::int32_t i = 0; i < (turn & 3); ++i) filter += "transpose=clock,";
    filter += "scale=1280:-2";
    // Written without the locale: FFmpeg reads "2.500", never "2,500". A double has at most
    // 309 digits before the point.
    char digits[400];
    const auto written = std::to_chars(digits, digits + sizeof digits, t, std::chars_format::fixed, 3);
    const std::string time = written.ec == std::errc() ? std::string(digits, written.ptr) : std::string("0.000");
    return {"-hide_banner", "-loglevel", "error", "-nostdin", "-ss", time, "-i", path, "-frames:v", "1", "-an",
            "-vf", filter, "-pix_fmt", "rgb24", "-f", "rawvideo", "pipe:1"};
}

std::optional<RgbPicture> picture_from_grab(const std::string& output) {
    if (output.size() < grab_min_rows * grab_row_bytes) return std::nullopt;
    RgbPicture picture;
    picture.width = grab_width;
    picture.height = output.size() / grab_row_bytes;
    picture.bytes.assign(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(picture.height * grab_row_bytes));
    return picture;
}

std::optional<RgbPicture> grab_picture(const std::string& ffmpeg, const std::string& path, double t,
                                       std::int32_t turn, const KeepGoing& keep_going) {
    std::function<bool()> stop;
    if (keep_going) stop = [&keep_going] { return !keep_going(); };
    os::RunResult run = os::run_collect(ffmpeg, grab_arguments(path, t, turn), std::nullopt, stop);
    // A grab cut short by the library's shut-down or by its job's end holds part of a picture
    // at most.
    if (!run.started || run.stopped) return std::nullopt;
    return picture_from_grab(run.out);
}

std::size_t parallel_grabs() {
    return std::clamp<std::size_t>(os::processor_count(), 1, max_parallel_grabs);
}

std::vector<std::optional<RgbPicture>> grab_pictures(const std::string& ffmpeg, const std::string& path,
                                                     std::span<const double> times, std::int32_t turn,
                                                     std::size_t parallel, const KeepGoing& keep_going) {
    std::vector<std::optional<RgbPicture>> pictures(times.size());
    // Latest time first: FFmpeg seeks to the key frame before a time and decodes forward from
    // it, so in a video with few key frames the late grabs take longest, and started last they
    // would run on alone at the end.
    std::vector<std::size_t> order(times.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return times[a] > times[b]; });
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    // Each worker takes the next grab not yet taken; every entry is written by one worker only.
    // Nothing leaves a worker, so the calling thread always gets to join the helpers.
    const auto work = [&]() noexcept {
        for (;;) {
            if (stopped.load()) return;
            const std::size_t taken = next.fetch_add(1);
            if (taken >= order.size()) return;
            const std::size_t i = order[taken];
            try {
                if (keep_going && !keep_going()) {
                    stopped.store(true);
                    return;
                }
                pictures[i] = grab_picture(ffmpeg, path, times[i], turn, keep_going);
            } catch (...) {
                // Out of memory for one picture: that grab counts as failed.
            }
        }
    };
    // Room for every helper first, so that adding one started never needs memory: a helper
    // started and then dropped by a failing allocation would end the process.
    std::vector<std::thread> helpers;
    const std::size_t wanted = std::min(std::max<std::size_t>(parallel, 1), times.size());
    try {
        if (wanted > 1) helpers.reserve(wanted - 1);
        for (std::size_t k = 1; k < wanted; ++k) helpers.emplace_back(work);
    } catch (...) {
        // No thread or no memory for one: the helpers that did start, and this thread, take
        // every grab.
    }
    work();
    for (std::thread& helper : helpers) helper.join();
    return pictures;
}

RgbPicture rgba_to_rgb(const std::uint8_t* rgba, std::uint64_t w, std::uint64_t h) {
    RgbPicture picture;
    picture.width = w;
    picture.height = h;
    const std::size_t pixels = w * h;
    picture.bytes.resize(pixels * 3);
    std::uint8_t* out = picture.bytes.data();
    for (std::size_t i = 0; i < pixels; ++i) {
        out[3 * i] = rgba[4 * i];
        out[3 * i + 1] = rgba[4 * i + 1];
        out[3 * i + 2] = rgba[4 * i + 2];
    }
    return picture;
}

std::vector<RgbPicture> rgba_pictures_to_rgb(const ValueArray& pictures, std::int64_t w, std::int64_t h) {
    const std::uint64_t width = w < 0 ? 0 : static_cast<std::uint64_t>(w);
    const std::uint64_t height = h < 0 ? 0 : static_cast<std::uint64_t>(h);
    std::vector<RgbPicture> out;
    for (const Value& element : pictures) {
        const auto* bytes = element.get_if<PackedBytes>();
        // Sizes come from int32 arguments, so the product cannot overflow.
        if (!bytes || bytes->size() != width * height * 4) continue;
        out.push_back(rgba_to_rgb(bytes->data(), width, height));
    }
    return out;
}

int pixel_redness(std::uint8_t r, std::uint8_t g) {
    return redness_table()[static_cast<std::size_t>(r) * 256 + g];
}

std::optional<RgbPicture> compose_still(std::vector<RgbPicture> pictures) {
    if (pictures.empty()) return std::nullopt;
    const std::uint64_t w = pictures[0].width;
    const std::uint64_t h = pictures[0].height;
    const std::size_t size = pictures[0].bytes.size();
    std::vector<const std::uint8_t*> kept;
    for (const RgbPicture& p : pictures) {
        // Same height, as callers give one width; the byte count guards the reads.
        if (p.height == h && p.bytes.size() == size) kept.push_back(p.bytes.data());
    }
    const auto& table = redness_table();
    RgbPicture still;
    still.width = w;
    still.height = h;
    still.bytes.resize(size);
    // Candidates as (brightness, position) packed into one key; the pair is unique per pixel.
    std::vector<std::uint64_t> candidates;
    candidates.reserve(kept.size());
    const std::size_t pixels = size / 3;
    for (std::size_t k = 0; k < pixels; ++k) {
        const std::size_t at = 3 * k;
        candidates.clear();
        std::size_t least = 0;
        int least_u = 1 << 30;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            const std::uint8_t* px = kept[i] + at;
            const int u = table[static_cast<std::size_t>(px[0]) * 256 + px[1]];
            if (u <= still_redness_limit) {
                const std::uint64_t brightness = 3u * px[0] + 6u * px[1] + px[2];
                candidates.push_back(brightness << 32 | i);
            }
            if (u < least_u) {
                least_u = u;
                least = i;
            }
        }
        std::size_t chosen = least;
        if (candidates.size() >= 3) {
            // Keys are unique, so the element a full sort would put there.
            const auto at_two_thirds = candidates.begin() + static_cast<std::ptrdiff_t>(2 * candidates.size() / 3);
            std::nth_element(candidates.begin(), at_two_thirds, candidates.end());
            chosen = static_cast<std::size_t>(*at_two_thirds & 0xffffffffu);
        }
        const std::uint8_t* px = kept[chosen] + at;
        still.bytes[at] = px[0];
        still.bytes[at + 1] = px[1];
        still.bytes[at + 2] = px[2];
    }
    return still;
}

}  // namespace tarsel::keyboard
