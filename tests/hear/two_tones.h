// What the stand-in networks hear in the two-tone test audio (440 Hz from 1.0 s to 2.0 s and
// 880 Hz from 3.0 s to 4.5 s, in 5 s): shared by the Linux and the Windows job tests.
#pragma once

#include <gtest/gtest.h>

#include "hear/hearing.h"

namespace tarsel::hear {

inline constexpr double frame = 1024.0 / 44100.0;

// The two tones as rows: keys 69 and 81 with their tracks as velocity, and the sustain pedal
// with the 880 Hz tone. Edges within three frames: a frame hears a tone that touches its
// 4096-sample view.
inline void expect_two_tones(const HearResult& r, double length = 5.0) {
    EXPECT_EQ(r.why, "");
    EXPECT_NEAR(r.length, length, 0.03);
    EXPECT_EQ(r.heard, r.length);
    ASSERT_EQ(r.notes.size(), 8u);
    const double want[2][4] = {{1.0, 2.0, 69, 50}, {3.0, 4.5, 81, 62}};
    for (int n = 0; n < 2; ++n) {
        EXPECT_NEAR(r.notes[4 * n + 0], want[n][0], 3 * frame) << "note " << n;
        EXPECT_NEAR(r.notes[4 * n + 1], want[n][1], 3 * frame) << "note " << n;
        EXPECT_EQ(r.notes[4 * n + 2], want[n][2]);
        EXPECT_EQ(r.notes[4 * n + 3], want[n][3]);
    }
    ASSERT_EQ(r.pedals.size(), 2u);
    EXPECT_EQ(r.pedals[0], r.notes[4]);
    EXPECT_EQ(r.pedals[1], r.notes[5]);
}

}  // namespace tarsel::hear
