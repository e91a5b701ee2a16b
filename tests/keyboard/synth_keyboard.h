// Pictures of a made-up piano keyboard with known geometry, for the keyboard tests: white
// keys with thin dark gaps between them, black keys at their places in the octave, a dark
// case behind and a dark floor in front, optional reddish "hands", a tilt, a half turn, and
// videos of such pictures encoded by the real FFmpeg.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "keyboard/picture.h"

namespace tarsel::test {

// An ellipse of skin colour.
struct Hand {
    double cx, cy, rx, ry;
};

struct KeyboardScene {
    std::uint64_t width = 1280, height = 720;
    double white = 24.3;     // white-key width, pixels
    double c_edge = 37.6;    // left edge of a C key, pixels (C edges repeat every 7 whites)
    double back = 280.0;     // row of the black keys' far end at column 0
    double lip = 6.0;        // rows of white keys seen behind the black keys
    double depth = 150.0;    // white-key length, rows
    double black_len = 0.62; // black-key length as a share of `depth`
    double black_w = 0.56;   // black-key width in white-key widths
    double tilt = 0.0;       // rows the keyboard falls per column
    bool half_turn = false;  // the picture turned by 180 degrees
    double black_shift = 0.0;  // columns the black keys lie right of their places
    // Where the gaps between white keys are drawn: along the whole keys, or only beside the
    // black keys (rows above their near end), or only in front of them.
    enum class Gaps { whole, back, front } gaps = Gaps::whole;
    std::vector<Hand> hands;

    // Row of the black keys' far end, their near end and the white keys' front edge at `x`;
    // `depth` is measured from the black keys' far end.
    double back_row(double x) const { return back + tilt * x; }
    double black_end_row(double x) const { return back_row(x) + black_len * depth; }
    double front_row(double x) const { return back_row(x) + depth; }
    // Centre columns of every black key in the picture, ascending.
    std::vector<double> black_centres() const;
};

// Centres of C#, D#, F#, G#, A# in white widths from C.
inline constexpr double synth_slots[5] = {0.94, 2.08, 3.92, 5.0, 6.08};

keyboard::RgbPicture render_keyboard(const KeyboardScene& scene);

// RGBA bytes of a picture (alpha 255), as scripts hand pictures in.
std::vector<std::uint8_t> to_rgba(const keyboard::RgbPicture& picture);

// Encodes `frames` pictures made by `frame(i)` at `fps` into a Matroska file at `path` with
// the ffmpeg program, lossless unless other codec arguments are given. False when FFmpeg fails.
bool encode_video(const std::string& path, std::uint64_t width, std::uint64_t height, int fps, int frames,
                  const std::function<keyboard::RgbPicture(int)>& frame,
                  const std::vector<std::string>& codec = {"-c:v", "ffv1", "-pix_fmt", "bgr0"});

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace tarsel::test
