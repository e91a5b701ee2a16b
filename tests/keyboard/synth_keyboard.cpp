/*
 * Draws a made-up piano keyboard into an RGB picture pixel by pixel, blending areas by how much of
 * each pixel they cover, so tests know exactly where every key lies. black_centres lays black keys
 * octave by octave from c_edge. render_keyboard uses those same centres and the scene's row
 * functions to mix case, floor, white keys, gaps and black keys, then paints hands and applies the
 * half turn. encode_video pipes such pictures into an ffmpeg child to make a video file.
 */
#include "synth_keyboard.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "os/process.h"
#include "temp_folder.h"

namespace tarsel::test {

namespace {

// Gray levels, 0 to 255, used on all three channels.
constexpr double white_gray = 228.0, gap_gray = 110.0, black_gray = 22.0, case_gray = 95.0, floor_gray = 55.0;
// Pixels of dark gap centred on each white-key boundary.
constexpr double gap_width = 1.2;

// Share of the pixel centred on `a` (from a - 0.5 to a + 0.5) covered by [lo, hi): pixel
// centres sit on whole coordinates, as the finder counts columns and rows.
double cover(double a, double lo, double hi) {
    // Example: a = 10 over [9.8, 10.2) gives min(10.5, 10.2) - max(9.5, 9.8) = 0.4. A range that
    // misses the pixel gives a negative span, clamped to 0.
    return std::clamp(std::min(a + 0.5, hi) - std::max(a - 0.5, lo), 0.0, 1.0);
}

}  // namespace

std::vector<double> KeyboardScene::black_centres() const {
    std::vector<double> centres;
    const double octave = 7.0 * white;
    // Starts one octave before the one that reaches column 0, so keys entering from the left are
    // placed. With the defaults, floor(-37.6 / 170.1) - 1 = -2, an octave whose C edge is at
    // -302.6.
    for (double o = std::floor((0.0 - c_edge) / octave) - 1; c_edge + o * octave < static_cast<double>(width); ++o) {
        for (double slot : synth_slots) {
            const double cx = c_edge + (o * 7.0 + slot) * white + black_shift;
            const double half = black_w * white / 2.0;
            // Only whole keys inside the picture.
            if (cx - half >= 1.0 && cx + half <= static_cast<double>(width) - 1.0) centres.push_back(cx);
        }
    }
    return centres;
}

keyboard::RgbPicture render_keyboard(const KeyboardScene& s) {
    keyboard::RgbPicture p;
    p.width = s.width;
    p.height = s.height;
    p.bytes.resize(s.width * s.height * 3);
    const std::vector<double> blacks = s.black_centres();
    // Black-key width in pixels: 0.56 x 24.3 = 13.608 by default.
    const double bw = s.black_w * s.white;
    for (std::uint64_t x = 0; x < s.width; ++x) {
        const double xc = static_cast<double>(x);
        const double top = s.back_row(xc), black_end = s.black_end_row(xc), front = s.front_row(xc);
        // Gap darkness of this column: the nearest white-key boundary.
        const double k = std::round((xc - s.c_edge) / s.white);
        const double boundary = s.c_edge + k * s.white;
        const double gap = cover(static_cast<double>(x), boundary - gap_width / 2, boundary + gap_width / 2);
        double black_cover = 0.0;
        for (double c : blacks) black_cover += cover(static_cast<double>(x), c - bw / 2, c + bw / 2);
        // Capped so overlapping black keys never count as more than full cover.
        black_cover = std::min(black_cover, 1.0);
        for (std::uint64_t y = 0; y < s.height; ++y) {
            const double yy = static_cast<double>(y);
            // whole darkens gaps on every row; back only on rows above the black keys' near end;
            // front only on rows below it.
            const double gap_here = s.gaps == KeyboardScene::Gaps::whole  ? 1.0
                                    : s.gaps == KeyboardScene::Gaps::back ? cover(yy, -1e9, black_end)
                                                                          : cover(yy, black_end, 1e9);
            const double key_gray = white_gray - gap * gap_here * (white_gray - gap_gray);
            // The keys start `lip` rows above the black keys' far end; rows above that are case,
            // and any rest is floor.
            const double on_keys = cover(yy, top - s.lip, front);
            const double on_black = cover(yy, top, black_end) * black_cover;
            const double above = cover(yy, -1e9, top - s.lip);
            double v = above * case_gray + (1.0 - above - on_keys) * floor_gray + on_keys * key_gray;
            // Black replaces the key's gray in proportion to its cover of the pixel.
            v += on_black * (black_gray - key_gray);
            double r = v, g = v, b = v;
            for (const Hand& h : s.hands) {
                const double dx = (xc - h.cx) / h.rx, dy = (yy - h.cy) / h.ry;
                // Inside any hand's ellipse the pixel takes the fixed skin colour, whatever was
                // drawn below.
                if (dx * dx + dy * dy <= 1.0) {
                    r = 205;
                    g = 140;
                    b = 115;
                }
            }
            // Geometry is worked out unturned; only the write position is mirrored.
            const std::uint64_t ox = s.half_turn ? s.width - 1 - x : x;
            const std::uint64_t oy = s.half_turn ? s.height - 1 - y : y;
            std::uint8_t* px = p.bytes.data() + (oy * s.width + ox) * 3;
            px[0] = static_cast<std::uint8_t>(std::lround(r));
            px[1] = static_cast<std::uint8_t>(std::lround(g));
            px[2] = static_cast<std::uint8_t>(std::lround(b));
        }
    }
    return p;
}

std::vector<std::uint8_t> to_rgba(const keyboard::RgbPicture& picture) {
    std::vector<std::uint8_t> out;
    out.reserve(picture.bytes.size() / 3 * 4);
    for (std::size_t i = 0; i < picture.bytes.size(); i += 3) {
        out.insert(out.end(), {picture.bytes[i], picture.bytes[i + 1], picture.bytes[i + 2], 255});
    }
    return out;
}

bool encode_video(const std::string& path, std::uint64_t width, std::uint64_t height, int fps, int frames,
                  const std::function<keyboard::RgbPicture(int)>& frame, const std::vector<std::string>& codec) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // -y overwrites an existing file; raw rgb24 frames of the given size and rate are read from
    // stdin.
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24",
                                     "-s", size, "-r", std::to_string(fps), "-i", "pipe:0"};
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(path);
    // stdin is piped for the frames, stdout discarded, and stderr inherited so FFmpeg's errors
    // show.
    auto child = os::ChildProcess::spawn("ffmpeg", args, os::ChildStreams{os::Stdio::pipe, os::Stdio::null, os::Stdio::inherit});
    if (!child) return false;
    auto in = child->take_stdin();
    bool written = true;
    // Writing stops at the first failed write.
    for (int i = 0; i < frames && written; ++i) {
        const keyboard::RgbPicture p = frame(i);
        written = in->write_all(p.bytes.data(), p.bytes.size());
    }
    // Closing stdin ends FFmpeg's input; without it, the wait below would not return.
    in->close_write();
    in.reset();
    // Success needs both exit status 0 and every frame written.
    return child->wait() == 0 && written;
}

TempDir::TempDir() : path_(test_support::make_temp_folder("tarsel-keyboard-")) {}

TempDir::~TempDir() {
    std::error_code ignored;
    // Removal errors are ignored; an empty path is not removed.
    if (!path_.empty()) std::filesystem::remove_all(test_support::fs_path(path_), ignored);
}

}  // namespace tarsel::test
