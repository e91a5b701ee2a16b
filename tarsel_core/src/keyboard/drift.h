// Keyboard drift: how far the keyboard's view moves across a video. Sixteen pictures spread
// over the video are compared with the ninth through brightness profiles, a column profile in
// a band across the black keys and a row profile around the back edge.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "keyboard/finder.h"
#include "keyboard/picture.h"

namespace tarsel::keyboard {

inline constexpr std::size_t drift_pictures = 16;
inline constexpr std::size_t drift_reference = 8;

// The grab times of the drift in seconds: 3 % to 97 % of `dur` in 15 equal steps.
std::array<double, drift_pictures> drift_times(double dur);

// The shift in samples (within -23 ... 23, sub-sample between) that best lays `a` over `b`;
// positive when `a`'s content lies further along. `b` holds at least a.size() - 24 values.
double profile_shift(const std::vector<float>& a, const std::vector<float>& b);

// The drift rows (time, horizontal shift / width, vertical shift / height) of `pictures` taken
// at `times`, each shift against the reference picture with the median shift removed. `back`
// and `front` are the keyboard's edge lines in the pictures' pixels. Empty when a line is not
// finite or a picture is smaller than the first.
std::vector<double> drift_rows(const std::vector<RgbPicture>& pictures, const std::array<double, drift_pictures>& times,
                               const EdgeLine& back, const EdgeLine& front);

// The whole drift of a video: 16 grabs through FFmpeg, `parallel` at once (grab_pictures),
// then drift_rows. Empty when a grab fails or was not started because `keep_going` answered
// false. Blocks for the grabs.
std::vector<double> drift_of_video(const std::string& ffmpeg, const std::string& path, double dur, std::int32_t turn,
                                   const EdgeLine& back, const EdgeLine& front, std::size_t parallel = 1,
                                   const KeepGoing& keep_going = {});

}  // namespace tarsel::keyboard
