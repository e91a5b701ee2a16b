// The same short piece rendered by SoundSet.mix and by FluidSynth from TimGM6mb.sf2: the
// notes must start at the same times and a held note must have the same pitch.
#include "sound/sound_set.h"

#include "sound/fixtures.h"
#include "sound/voices/voice_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace tarsel {
namespace {

// Every seconds-to-frames conversion below uses this rate, the same one passed to fluidsynth with
// -r 44100 and to SoundSet.mix.
constexpr double rate = 44100.0;

// Even indices of the interleaved stereo buffer hold the left channel, and onsets and pitch are
// compared on that channel alone.
std::vector<float> left_of(const std::vector<float>& stereo) {
    std::vector<float> left;
    for (std::size_t i = 0; i < stereo.size(); i += 2) {
        left.push_back(stereo[i]);
    }
    return left;
}

// The first frame near `time` (seconds) at which the sound reaches a tenth of its peak
// over the following 100 ms; -1 when that window is silent.
double onset_near(const std::vector<float>& x, double time) {
    const auto at = static_cast<std::size_t>(time * rate);
    // The search starts 50 ms before the expected time, so an onset that comes slightly early is
    // still found. For a time of 0.25 s, at is 11025 and from is 8820.
    const std::size_t from = at - static_cast<std::size_t>(0.05 * rate);
    float peak = 0.0f;
    // The peak is taken only over the 100 ms after `time`, so the 10% threshold follows this
    // note's own loudness.
    for (std::size_t i = at; i < at + static_cast<std::size_t>(0.1 * rate) && i < x.size(); ++i) {
        peak = std::max(peak, std::fabs(x[i]));
    }
    if (peak <= 0.0f) {
        return -1;
    }
    // The scan has no upper bound, and the first sample at or above a tenth of the peak counts as
    // the onset. Any earlier sound that crosses the threshold after `from` is reported in its
    // place.
    for (std::size_t i = from; i < x.size(); ++i) {
        if (std::fabs(x[i]) >= 0.1f * peak) {
            return static_cast<double>(i) / rate;
        }
    }
    return -1;
}

// The fundamental frequency over [t0, t1) seconds, measured at a lag of ten periods
// near the expected frequency, with parabolic interpolation of the correlation peak.
double pitch_of(const std::vector<float>& x, double t0, double t1, double expected) {
    const auto a = static_cast<std::size_t>(t0 * rate);
    const auto b = static_cast<std::size_t>(t1 * rate);
    const double period = rate / expected;
    // Searching lags near ten periods, not one, makes one frame of lag a tenth as coarse in
    // period. At 440 Hz one period is about 100.23 frames, so lo is 972 and hi is 1032.
    const auto lo = static_cast<std::size_t>(10 * period * 0.97);
    const auto hi = static_cast<std::size_t>(10 * period * 1.03);
    // The vector is sized hi + 2 so that r[hi + 1] exists as the upper neighbour for the
    // interpolation. Entries below lo - 1 stay zero and are never read.
    std::vector<double> r(hi + 2, 0.0);
    for (std::size_t lag = lo - 1; lag <= hi + 1; ++lag) {
        double sum = 0.0, e1 = 0.0, e2 = 0.0;
        for (std::size_t i = a; i + lag < b; ++i) {
            sum += static_cast<double>(x[i]) * x[i + lag];
            e1 += static_cast<double>(x[i]) * x[i];
            e2 += static_cast<double>(x[i + lag]) * x[i + lag];
        }
        // Normalised cross-correlation lies in [-1, 1]. The tiny constant keeps a silent window
        // from dividing by zero.
        r[lag] = sum / std::sqrt(e1 * e2 + 1e-30);
    }
    std::size_t best = lo;
    for (std::size_t lag = lo; lag <= hi; ++lag) {
        if (r[lag] > r[best]) {
            best = lag;
        }
    }
    const double y0 = r[best - 1], y1 = r[best], y2 = r[best + 1];
    // This is the offset of the vertex of the parabola through the correlations at best - 1, best
    // and best + 1. The refined lag divided by ten is one period, and the rate divided by that
    // period is the frequency.
    const double shift = 0.5 * (y0 - y2) / (y0 - 2 * y1 + y2);
    return rate / ((static_cast<double>(best) + shift) / 10);
}

TEST(PeerRender, OnsetsAndPitchMatchFluidSynth) {
    const std::string sf2 = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    // std::system returns nonzero when the command is missing or fails, so machines without
    // fluidsynth skip the test instead of failing.
    if (std::system("fluidsynth --version > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "fluidsynth is not installed";
    }
    testing::TempDir dir;
    // Each note is start and end in seconds, key, and MIDI velocity. The last note, key 69, is
    // held from 3.25 s to 6 s, so the 4 to 5 s pitch window lies inside its sustain.
    const std::vector<testing::MidiNote> piece = {
        {0.25, 0.55, 60, 100}, {1.25, 1.55, 64, 80}, {2.25, 2.55, 67, 110}, {3.25, 6.0, 69, 90}};
    testing::write_midi(dir.path("piece.mid"), piece);
    // -n and -i turn off MIDI input and the shell, and -q keeps fluidsynth quiet. -R 0 and -C 0
    // turn reverb and chorus off. -O float, -T wav and -F write a 32-bit float WAV file at 44100
    // Hz.
    const std::string command = "fluidsynth -ni -q -R 0 -C 0 -r 44100 -O float -T wav -F " +
                                dir.path("peer.wav") + " " + sf2 + " " + dir.path("piece.mid") +
                                " > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);

    SoundSet set;
    ASSERT_EQ(set.open(sf2, 0), "");
    PackedFloat64 rows;
    for (const auto& n : piece) {
        // mix takes flat rows of four values: start, end, key, and velocity scaled from 0..127 to
        // 0..1.
        rows.insert(rows.end(), {n.start, n.end, double(n.key), n.velocity / 127.0});
    }
    // The window from 0 to 7 s at 44100 Hz gives the 7 * 44100 stereo frames checked below.
    ASSERT_TRUE(set.mix(rows, {}, 0.0, 7.0, rate, dir.path("ours.wav")));

    const auto ours_stereo = test_support::read_wav(dir.path("ours.wav")).samples<float>();
    const auto peer_stereo = test_support::read_wav(dir.path("peer.wav")).samples<float>();
    ASSERT_EQ(ours_stereo.size(), 2u * 7 * 44100);
    // The fluidsynth file's length is set by its own render, so only a lower bound of 6 s, the
    // last note's end, is checked.
    ASSERT_GT(peer_stereo.size(), 2u * 6 * 44100);
    float loudest = 0.0f;
    for (float v : ours_stereo) {
        ASSERT_TRUE(std::isfinite(v));
        loudest = std::max(loudest, std::fabs(v));
    }
    EXPECT_LE(loudest, 1.0f);
    EXPECT_GT(loudest, 0.01f);

    const auto ours = left_of(ours_stereo);
    const auto peer = left_of(peer_stereo);
    for (const auto& n : piece) {
        const double a = onset_near(ours, n.start);
        const double b = onset_near(peer, n.start);
        // Our onset must lie within 15 ms of the scheduled start and within 10 ms of fluidsynth's
        // onset for the same note.
        EXPECT_NEAR(a, n.start, 0.015) << n.key;
        EXPECT_NEAR(a, b, 0.010) << n.key;
    }
    const double f_ours = pitch_of(ours, 4.0, 5.0, 440.0);
    const double f_peer = pitch_of(peer, 4.0, 5.0, 440.0);
    // 1200 * log2 of a frequency ratio is the difference in cents. The two renders may differ by 5
    // cents, and ours may differ from 440 Hz by 25 cents.
    EXPECT_NEAR(1200 * std::log2(f_ours / f_peer), 0.0, 5.0) << f_ours << " " << f_peer;
    EXPECT_NEAR(1200 * std::log2(f_ours / 440.0), 0.0, 25.0) << f_ours;
}

}  // namespace
}  // namespace tarsel
