// Pictures for the keyboard jobs: one-shot grabs of a video's picture through FFmpeg, the
// RGBA pictures that scripts hand in turned to RGB, and the hand-free still composed from
// several pictures of one scene. No state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/value.h"

namespace tarsel::keyboard {

// Packed RGB, rows top to bottom without gaps; holds exactly width * height * 3 bytes.
struct RgbPicture {
    std::vector<std::uint8_t> bytes;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// Width of every grabbed picture, in pixels.
inline constexpr std::uint64_t grab_width = 1280;

// FFmpeg's arguments for one grab of `path` at `t` seconds, turned clockwise by the two low
// bits of `turn` quarter turns.
std::vector<std::string> grab_arguments(const std::string& path, double t, std::int32_t turn);

// The picture in FFmpeg's rgb24 output 1280 pixels wide: whole rows only; nothing when fewer
// than 16 rows came.
std::optional<RgbPicture> picture_from_grab(const std::string& output);

// Asked before each grab starts and while it runs; once it answers false no further grab
// starts and the running ones end their FFmpeg. Called from several threads at once.
using KeepGoing = std::function<bool()>;

// One picture of the video file `path` at `t` seconds through the FFmpeg program `ffmpeg`
// (run to completion on the calling thread). Nothing when FFmpeg cannot start or gives too
// little: a time past the end, an unreadable file, a failed decode. Silent. FFmpeg is killed
// (and there is no picture) within about 50 ms of the library's shut-down or of `keep_going`
// answering false.
std::optional<RgbPicture> grab_picture(const std::string& ffmpeg, const std::string& path, double t,
                                       std::int32_t turn, const KeepGoing& keep_going = {});

// Grabs that run at once, at most: each is an FFmpeg child that decodes on several threads
// of its own, so a few at once already fill a machine.
inline constexpr std::size_t max_parallel_grabs = 6;

// Grabs to run at once here: the processor count, within 1 ... max_parallel_grabs.
std::size_t parallel_grabs();

// One grab_picture of `path` per time of `times`, up to `parallel` (at least 1) running at
// once, each on its own thread beside the calling one, started latest time first; entry i is
// the grab at times[i], whatever order they finish in, so the result equals that of one grab
// after another. Grabs not started or cut short because `keep_going` answered false, or that
// failed stay empty; when a helper thread cannot start (no thread or no memory) the threads
// already started and the calling one take every grab. Blocks until every grab started has
// ended: no helper outlives the call, whatever it throws.
std::vector<std::optional<RgbPicture>> grab_pictures(const std::string& ffmpeg, const std::string& path,
                                                     std::span<const double> times, std::int32_t turn,
                                                     std::size_t parallel, const KeepGoing& keep_going);

// The PackedByteArray elements of `pictures` that hold exactly w * h RGBA pixels, as RGB
// pictures in the array's order; other elements are left out. Negative sizes count as 0.
std::vector<RgbPicture> rgba_pictures_to_rgb(const ValueArray& pictures, std::int64_t w, std::int64_t h);

// RGBA bytes of a w * h picture without their alpha bytes. `rgba` holds w * h * 4 bytes.
RgbPicture rgba_to_rgb(const std::uint8_t* rgba, std::uint64_t w, std::uint64_t h);

// How reddish a pixel is: R - G, raised to (R - G) * 160 / R when R > 60. Skin is reddish;
// pixels with redness up to still_redness_limit count as the scene.
int pixel_redness(std::uint8_t r, std::uint8_t g);
inline constexpr int still_redness_limit = 34;

// One still of the scene from pictures of it at different moments: per pixel, among the
// pictures where it is not reddish (at least 3 of them), the one two thirds of the way up the
// brightness order; else the least reddish picture (the earliest on a tie). The first picture
// sets the size; later pictures of another height are left out. Nothing for an empty list.
std::optional<RgbPicture> compose_still(std::vector<RgbPicture> pictures);

}  // namespace tarsel::keyboard
