#include "sound/voices.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace tarsel {

namespace {

// The vectorised passes also come in a 256-bit build, chosen at load time on processors
// that have it. Both compute the same IEEE operations, so the output is the same. Not with
// clang, which does not clone templates, nor under ThreadSanitizer, whose instrumented
// load-time chooser would run before its runtime is set up.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
#define TARSEL_VOICE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TARSEL_VOICE_CLONES
#endif

constexpr float quarter_pi = 0.7853982f;
constexpr float sqrt_two = 1.4142135f;
constexpr float silent_level = 0.0001f;

// Reads a sample the way sample_frame does, with the storage form resolved once per
// render call rather than once per value. Both forms hold native 16-bit values (the
// mapped form is little-endian, as is every platform this builds for).
static_assert(std::endian::native == std::endian::little);

struct SampleView {
    const std::uint8_t* bytes = nullptr;  // 16-bit values, possibly unaligned
    std::uint64_t count = 0;              // values readable
    std::uint64_t frames = 0;
    std::uint64_t readable = 0;  // frames whose values all lie inside the data
    bool stereo = false;

    explicit SampleView(const SoundSample& s) : frames(s.frames), stereo(s.channels == 2) {
        if (const auto* list = std::get_if<std::vector<std::int16_t>>(&s.data)) {
            bytes = reinterpret_cast<const std::uint8_t*>(list->data());
            count = list->size();
        } else {
            const auto& mapped = std::get<MappedSamples>(s.data);
            const std::size_t size = mapped.file ? mapped.file->size() : 0;
            if (mapped.offset <= size) {
                bytes = mapped.file->data() + mapped.offset;
                count = (size - mapped.offset) / 2;
            }
        }
        readable = std::min(frames, count / (stereo ? 2 : 1));
    }

    float value(std::uint64_t j) const {
        if (j >= count) {
            return 0.0f;
        }
        std::int16_t v;
        std::memcpy(&v, bytes + 2 * j, 2);
        return v * (1.0f / 32768.0f);
    }

    // The 16-bit values of frame i (one for mono, left and right for stereo) as `frame`
    // reads them, 0 past the data.
    template <bool Stereo>
    void frame_values(std::uint64_t i, std::int16_t* y) const {
        if constexpr (Stereo) {
            y[0] = i < frames ? raw(2 * i) : 0;
            y[1] = i < frames ? raw(2 * i + 1) : 0;
        } else {
            y[0] = i < frames ? raw(i) : 0;
        }
    }

    std::int16_t raw(std::uint64_t j) const {
        if (j >= count) {
            return 0;
        }
        std::int16_t v;
        std::memcpy(&v, bytes + 2 * j, 2);
        return v;
    }

    void frame(std::uint64_t i, float& left, float& right) const {
        if (i >= frames) {
            left = right = 0.0f;
        } else if (stereo) {
            left = value(2 * i);
            right = value(2 * i + 1);
        } else {
            left = right = value(i);
        }
    }
};

float catmull_rom(float t, float y0, float y1, float y2, float y3) {
    const float c1 = (y2 - y0) * 0.5f;
    const float c2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
    const float c3 = 1.5f * (y1 - y2) + 0.5f * (y3 - y0);
    return ((c3 * t + c2) * t + c1) * t + y1;
}


// Orders floats by the IEEE total order.
std::int32_t total_order_key(float f) {
    const auto bits = std::bit_cast<std::int32_t>(f);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

std::uint64_t wrap_into_loop(std::uint64_t p, const SoundRegion& r) {
    return r.loop_start + (p - r.loop_end) % (r.loop_end - r.loop_start);
}

// Frames from now (at most `limit`) over which a voice can be rendered by render_steady:
// it is past its delay and no pending release falls due (so whether it loops stays fixed).
std::uint64_t steady_frames(const SoundVoice& v, std::uint64_t limit) {
    if (v.stage < stage_attack || v.stage > stage_release) {
        return 0;
    }
    return v.release ? std::min(limit, *v.release) : limit;
}

// Frames rendered per pass of render_steady: small enough that its arrays stay in the
// first-level cache, large enough to amortise each pass's set-up.
constexpr std::uint64_t steady_chunk = 128;

// Renders n frames found by steady_frames with the same arithmetic, in the same order per
// frame, as the frame-by-frame path, in chunks of passes that each do one thing over the
// chunk: the position recurrence with its loop wraps (which does not depend on the
// envelope, since whether the voice loops stays fixed here), the envelope recurrence, the
// whole sample frames and fractions, the four points of each frame, then the
// interpolation, gains and mixing. All but the recurrences vectorise. Returns the frames
// done, fewer than n when the voice ended (then `alive` is false).
template <bool Stereo, bool Loops>
TARSEL_VOICE_CLONES std::uint64_t render_steady(SoundVoice& v, const SoundRegion& g,
                                                const SampleView& sample,
                                                float* __restrict block, std::uint64_t n,
                                                bool& alive) {
    constexpr float scale = 1.0f / 32768.0f;
    constexpr std::uint64_t channels = Stereo ? 2 : 1;
    constexpr bool loops = Loops;
    const std::uint64_t read_limit =
        loops ? std::min(g.loop_end, sample.readable) : sample.readable;
    // i > offset && i + 2 < read_limit, as one unsigned comparison of i - offset - 1.
    const std::uint64_t inside =
        read_limit >= g.offset + 3 ? read_limit - g.offset - 3 : 0;
    const std::uint64_t first_inside = g.offset + 1;
    const auto loop_start = static_cast<double>(g.loop_start);
    const auto loop_end = static_cast<double>(g.loop_end);
    const auto end = static_cast<double>(g.end);
    const double loop_length = static_cast<double>(g.loop_end - g.loop_start);
    const float gain_left = v.gain_left;
    const float gain_right = v.gain_right;
    const double step = v.step;
    const std::uint8_t* const bytes = sample.bytes;
    // Positions stay below the end or loop end (or one step past the end), so below 2^31:
    // their whole part converts through 32 bits, which vectorises, to the same value.
    const bool narrow = std::max(g.end, g.loop_end) < std::uint64_t{1} << 30;
    alignas(64) double positions[steady_chunk + 1];  // [j]: where frame j reads
    alignas(64) float levels[steady_chunk];
    alignas(64) float fractions[steady_chunk];
    alignas(64) std::int32_t narrow_wholes[steady_chunk];
    alignas(64) std::int64_t wholes[steady_chunk];
    alignas(64) std::int16_t points[4 * channels * steady_chunk];

    double position = v.position;
    std::uint64_t k = 0;
    bool dead = false;   // fell silent: the frame after the rendered ones is not rendered
    bool ended = false;  // passed the end without a loop after the last rendered frame
    while (k < n && !dead && !ended) {
        const std::uint64_t limit = std::min(n - k, steady_chunk);
        // The positions of up to `limit` frames; without a loop the voice ends after the
        // frame whose step reaches the end.
        std::uint64_t frames = limit;
        bool reaches_end = false;
        // A release (which lasts the whole chunk once it holds at its start) has its
        // levels for the first `leveled` frames computed beside the positions: two
        // independent recurrences in one loop run side by side.
        std::uint64_t leveled = 0;
        float release_level = v.level;
        {
            double p = position;
            positions[0] = p;
            std::uint64_t j = 0;
            if (narrow) {
                // Steps that stay a whole frame below the loop end (or the end) need no
                // check: below 2^30 a chunk's rounding errors add up to far less than that.
                const double room = ((loops ? loop_end : end) - 1.0 - p) / step;
                const std::uint64_t clear =
                    room >= static_cast<double>(limit) ? limit
                    : room > 0.0                       ? static_cast<std::uint64_t>(room)
                                                       : 0;
                if (v.stage == stage_release) {
                    const float multiplier = v.multiplier;
#pragma GCC unroll 4
                    for (; j < clear; ++j) {
                        p += step;
                        positions[j + 1] = p;
                        release_level *= multiplier;
                        levels[j] = release_level;
                    }
                    leveled = clear;
                } else {
#pragma GCC unroll 4
                    for (; j < clear; ++j) {
                        p += step;
                        positions[j + 1] = p;
                    }
                }
            }
#pragma GCC unroll 4
            for (; j < limit; ++j) {
                p += step;
                if constexpr (loops) {
                    if (p >= loop_end) {
                        p -= loop_length;
                        // A step longer than the loop: one subtraction is not enough.
                        if (p >= loop_end) {
                            p = loop_start + std::fmod(p - loop_start, loop_length);
                        }
                    }
                } else if (p >= end) {
                    positions[j + 1] = p;
                    frames = j + 1;
                    reaches_end = true;
                    break;
                }
                positions[j + 1] = p;
            }
        }

        // The envelope of frames [0, m): stops at `frames`, or before a frame in which
        // the voice fell silent.
        std::uint64_t m = 0;
        while (m < frames && !dead) {
            switch (v.stage) {
            case stage_attack: {
                const float rise = 1.0f / std::max(g.ampeg_attack * v.rate, 1.0f);
                while (m < frames) {
                    v.level += rise;
                    v.countdown -= 1.0f;
                    const bool next = v.countdown < 1.0f;
                    if (next) {
                        v.level = 1.0f;
                        enter_stage(v, g, stage_hold);
                    }
                    levels[m++] = v.level;
                    if (next) {
                        break;
                    }
                }
                break;
            }
            case stage_hold: {
                const float c = v.countdown;
                if (c >= 1.0f && c < 16777216.0f) {
                    // Below 2^24 each step of 1 is exact, so the countdown is c - j after
                    // j frames and first falls below 1 in frame `due` (counted from 1).
                    const auto due = static_cast<std::uint64_t>(c - 1.0f) + 1;
                    const std::uint64_t run = std::min(due, frames - m);
                    std::fill(levels + m, levels + m + run, v.level);
                    v.countdown = c - static_cast<float>(run);
                    m += run;
                    if (run == due) {
                        enter_stage(v, g, stage_decay);
                        levels[m - 1] = v.level;
                    }
                    break;
                }
                while (m < frames) {
                    v.countdown -= 1.0f;
                    const bool next = v.countdown < 1.0f;
                    if (next) {
                        enter_stage(v, g, stage_decay);
                    }
                    levels[m++] = v.level;
                    if (next) {
                        break;
                    }
                }
                break;
            }
            case stage_decay: {
                float level = v.level;
                const float multiplier = v.multiplier;
                const float sustain = g.ampeg_sustain;
                while (m < frames) {
                    level *= multiplier;
                    // Below the normal float range a product can round back to the same
                    // level, so a decay towards 0 would never arrive; count it as arrived.
                    const bool next =
                        level <= sustain || level < std::numeric_limits<float>::min();
                    if (next) {
                        level = sustain;
                        v.stage = stage_sustain;
                    }
                    levels[m++] = level;
                    if (next) {
                        break;
                    }
                }
                v.level = level;
                break;
            }
            case stage_sustain:
                if (v.level < silent_level) {
                    v.stage = stage_done;
                    dead = true;
                    break;
                }
                std::fill(levels + m, levels + frames, v.level);
                m = frames;
                break;
            case stage_release: {
                // The levels of the remaining frames, then the first that fell silent
                // (rare: once per voice) looked for only when there is one.
                float level = v.level;
                const float multiplier = v.multiplier;
                const std::uint64_t from = m;
                std::uint64_t j = from;
                if (leveled > from) {
                    level = release_level;
                    j = leveled;
                }
#pragma GCC unroll 4
                for (; j < frames; ++j) {
                    level *= multiplier;
                    levels[j] = level;
                }
                std::uint32_t silent = 0;
                for (std::uint64_t j = from; j < frames; ++j) {
                    silent += levels[j] < silent_level;
                }
                if (silent == 0) {
                    v.level = level;
                    m = frames;
                    break;
                }
                m = from;
                while (!(levels[m] < silent_level)) {
                    ++m;
                }
                v.level = levels[m];
                v.stage = stage_done;
                dead = true;
                break;
            }
            default:
                dead = true;
                break;
            }
        }
        ended = reaches_end && m == frames;
        position = positions[m];

        // The four points of each frame from its whole sample frame: straight copies when
        // every frame of the chunk has them as consecutive frames inside the data.
        const auto gather = [&](const auto* wholes, bool all_inside) {
            if (all_inside) {
#pragma GCC unroll 4
                for (std::uint64_t j = 0; j < m; ++j) {
                    std::memcpy(points + 4 * channels * j,
                                bytes + 2 * channels * (static_cast<std::uint64_t>(wholes[j]) - 1),
                                8 * channels);
                }
                return;
            }
            for (std::uint64_t j = 0; j < m; ++j) {
                const auto i = static_cast<std::uint64_t>(wholes[j]);
                std::int16_t* const y = points + 4 * channels * j;
                if (i - first_inside < inside) {
                    std::memcpy(y, bytes + 2 * channels * (i - 1), 8 * channels);
                    continue;
                }
                std::uint64_t p2 = i + 1;
                std::uint64_t p3 = i + 2;
                if constexpr (loops) {
                    if (p2 >= g.loop_end) {
                        p2 = wrap_into_loop(p2, g);
                    }
                    if (p3 >= g.loop_end) {
                        p3 = wrap_into_loop(p3, g);
                    }
                }
                sample.frame_values<Stereo>(i > g.offset ? i - 1 : i, y);
                sample.frame_values<Stereo>(i, y + channels);
                sample.frame_values<Stereo>(p2, y + 2 * channels);
                sample.frame_values<Stereo>(p3, y + 3 * channels);
            }
        };
        // 0 <= position < end (or the loop end), so the signed conversion is exact and
        // cheaper than the unsigned one.
        if (narrow) {
            std::int32_t lowest = std::numeric_limits<std::int32_t>::max();
            std::int32_t highest = 0;
            for (std::uint64_t j = 0; j < m; ++j) {
                const double p = positions[j];
                const auto i = static_cast<std::int32_t>(p);
                narrow_wholes[j] = i;
                fractions[j] = static_cast<float>(p - static_cast<double>(i));
                lowest = std::min(lowest, i);
                highest = std::max(highest, i);
            }
            // Whole parts are never negative; inside for the lowest and the highest is
            // inside for all.
            gather(narrow_wholes, m > 0 && static_cast<std::uint64_t>(lowest) >= first_inside &&
                                      static_cast<std::uint64_t>(highest) - first_inside < inside);
        } else {
            for (std::uint64_t j = 0; j < m; ++j) {
                const double p = positions[j];
                const auto i = static_cast<std::int64_t>(p);
                wholes[j] = i;
                fractions[j] = static_cast<float>(p - static_cast<double>(i));
            }
            gather(wholes, false);
        }

        float* const out = block + 2 * k;
        for (std::uint64_t j = 0; j < m; ++j) {
            const std::int16_t* y = points + 4 * channels * j;
            const float t = fractions[j];
            if constexpr (Stereo) {
                const float out_left =
                    catmull_rom(t, y[0] * scale, y[2] * scale, y[4] * scale, y[6] * scale);
                const float out_right =
                    catmull_rom(t, y[1] * scale, y[3] * scale, y[5] * scale, y[7] * scale);
                out[2 * j] += out_left * gain_left * levels[j];
                out[2 * j + 1] += out_right * gain_right * levels[j];
            } else {
                const float value =
                    catmull_rom(t, y[0] * scale, y[1] * scale, y[2] * scale, y[3] * scale);
                out[2 * j] += value * gain_left * levels[j];
                out[2 * j + 1] += value * gain_right * levels[j];
            }
        }
        k += m;
    }
    if (dead) {
        ++k;
    }
    alive = !dead && !ended;
    v.position = position;
    if (v.release) {
        *v.release -= k;
    }
    return k;
}

}  // namespace

float random_of_seed(std::int64_t seed) {
    auto h = static_cast<std::uint64_t>(seed);
    h = (h ^ (h >> 33)) * 0xff51afd7ed558ccdull;
    h = (h ^ (h >> 33)) * 0xc4ceb9fe1a85ec53ull;
    return static_cast<float>(h >> 40) * 0x1p-24f;
}

std::vector<std::uint32_t> pick_regions(const SoundInstrument& instrument,
                                        const std::vector<std::uint32_t>& list,
                                        std::int64_t seed, std::int32_t velocity) {
    const float r = random_of_seed(seed);
    std::vector<std::uint32_t> picked;
    for (std::uint32_t i : list) {
        const SoundRegion& g = instrument.regions[i];
        if (g.lovel <= velocity && velocity <= g.hivel && r >= g.lorand &&
            (r < g.hirand || g.hirand >= 1.0f)) {
            picked.push_back(i);
        }
    }
    return picked;
}

void enter_stage(SoundVoice& v, const SoundRegion& g, std::uint8_t stage) {
    const float R = v.rate;
    switch (stage) {
    case stage_attack:
        v.countdown = g.ampeg_attack * R;
        if (v.countdown >= 1.0f) {
            v.stage = stage_attack;
            return;
        }
        v.level = 1.0f;
        [[fallthrough]];
    case stage_hold:
        v.level = 1.0f;
        v.countdown = g.ampeg_hold * R;
        if (v.countdown >= 1.0f) {
            v.stage = stage_hold;
            return;
        }
        [[fallthrough]];
    case stage_decay: {
        const float f = g.ampeg_decay * R;
        if (!(f >= 1.0f) || g.ampeg_sustain >= 1.0f) {
            v.level = g.ampeg_sustain;
            v.stage = stage_sustain;
        } else {
            v.multiplier = std::pow(10.0f, -4.5f / f);
            v.stage = stage_decay;
        }
        return;
    }
    case stage_sustain:
        v.stage = stage_sustain;
        return;
    case stage_release: {
        const float f = std::max(g.ampeg_release, 0.001f) * R;
        v.multiplier = std::pow(10.0f, -4.5f / f);
        v.stage = stage_release;
        return;
    }
    default:
        v.stage = stage;
        return;
    }
}

bool render_voice(SoundVoice& v, const SoundInstrument& instrument, float* block,
                  std::uint64_t frames) {
    if (v.wait >= frames) {
        v.wait -= frames;
        return true;
    }
    const SoundRegion& g = instrument.regions[v.region];
    const SampleView sample(instrument.samples[g.sample]);
    const double loop_length = static_cast<double>(g.loop_end - g.loop_start);
    std::uint64_t f = v.wait;
    v.wait = 0;
    for (; f < frames; ++f) {
        if (const std::uint64_t n = steady_frames(v, frames - f); n > 0) {
            bool alive = true;
            const bool loops = g.loop_mode == loop_continuous ||
                               (g.loop_mode == loop_sustain && v.stage != stage_release);
            float* const at = block + 2 * f;
            const std::uint64_t done =
                sample.stereo
                    ? (loops ? render_steady<true, true>(v, g, sample, at, n, alive)
                             : render_steady<true, false>(v, g, sample, at, n, alive))
                    : (loops ? render_steady<false, true>(v, g, sample, at, n, alive)
                             : render_steady<false, false>(v, g, sample, at, n, alive));
            if (!alive) {
                return false;
            }
            f += done - 1;
            continue;
        }
        if (v.release) {
            if (*v.release > 0) {
                --*v.release;
            } else {
                v.release.reset();
                if (v.stage <= stage_sustain) {
                    enter_stage(v, g, stage_release);
                }
            }
        }
        switch (v.stage) {
        case stage_delay:
            if (v.countdown < 1.0f) {
                enter_stage(v, g, stage_attack);
                break;
            }
            v.countdown -= 1.0f;
            continue;
        case stage_attack:
            v.level += 1.0f / std::max(g.ampeg_attack * v.rate, 1.0f);
            v.countdown -= 1.0f;
            if (v.countdown < 1.0f) {
                v.level = 1.0f;
                enter_stage(v, g, stage_hold);
            }
            break;
        case stage_hold:
            v.countdown -= 1.0f;
            if (v.countdown < 1.0f) {
                enter_stage(v, g, stage_decay);
            }
            break;
        case stage_decay:
            v.level *= v.multiplier;
            // Below the normal float range a product can round back to the same level, so
            // a decay towards 0 would never arrive; count it as arrived.
            if (v.level <= g.ampeg_sustain || v.level < std::numeric_limits<float>::min()) {
                v.level = g.ampeg_sustain;
                v.stage = stage_sustain;
            }
            break;
        case stage_sustain:
            if (v.level < silent_level) {
                v.stage = stage_done;
                return false;
            }
            break;
        case stage_release:
            v.level *= v.multiplier;
            if (v.level < silent_level) {
                v.stage = stage_done;
                return false;
            }
            break;
        default:
            return false;
        }

        const bool loops = g.loop_mode == loop_continuous ||
                           (g.loop_mode == loop_sustain && v.stage != stage_release);
        // 0 <= position < end (or the loop end), so the signed conversion is exact and
        // cheaper than the unsigned one.
        const auto i = static_cast<std::uint64_t>(static_cast<std::int64_t>(v.position));
        const auto t = static_cast<float>(v.position - static_cast<double>(i));
        float out_left, out_right;
        if (i > g.offset && i + 2 < (loops ? std::min(g.loop_end, sample.readable)
                                           : sample.readable)) {
            // All four points are consecutive frames inside the data.
            const std::uint8_t* p = sample.bytes + (sample.stereo ? 4 : 2) * (i - 1);
            constexpr float scale = 1.0f / 32768.0f;
            if (sample.stereo) {
                std::int16_t y[8];
                std::memcpy(y, p, sizeof y);
                out_left = catmull_rom(t, y[0] * scale, y[2] * scale, y[4] * scale, y[6] * scale);
                out_right = catmull_rom(t, y[1] * scale, y[3] * scale, y[5] * scale, y[7] * scale);
            } else {
                std::int16_t y[4];
                std::memcpy(y, p, sizeof y);
                out_left = out_right =
                    catmull_rom(t, y[0] * scale, y[1] * scale, y[2] * scale, y[3] * scale);
            }
        } else {
            std::uint64_t p2 = i + 1;
            std::uint64_t p3 = i + 2;
            if (loops) {
                if (p2 >= g.loop_end) {
                    p2 = wrap_into_loop(p2, g);
                }
                if (p3 >= g.loop_end) {
                    p3 = wrap_into_loop(p3, g);
                }
            }
            float l0, r0, l1, r1, l2, r2, l3, r3;
            sample.frame(i > g.offset ? i - 1 : i, l0, r0);
            sample.frame(i, l1, r1);
            sample.frame(p2, l2, r2);
            sample.frame(p3, l3, r3);
            out_left = catmull_rom(t, l0, l1, l2, l3);
            out_right = catmull_rom(t, r0, r1, r2, r3);
        }
        block[2 * f] += out_left * v.gain_left * v.level;
        block[2 * f + 1] += out_right * v.gain_right * v.level;

        v.position += v.step;
        if (loops) {
            if (v.position >= static_cast<double>(g.loop_end)) {
                v.position -= loop_length;
                // A step longer than the loop: one subtraction is not enough.
                if (v.position >= static_cast<double>(g.loop_end)) {
                    v.position = static_cast<double>(g.loop_start) +
                                 std::fmod(v.position - static_cast<double>(g.loop_start),
                                           loop_length);
                }
            }
        } else if (v.position >= static_cast<double>(g.end)) {
            return false;
        }
    }
    return true;
}

SoundVoice start_voice(const SoundInstrument& instrument, std::uint64_t region, std::int32_t key,
                       std::int32_t velocity, std::uint64_t note, std::uint64_t delay, float rate,
                       float db) {
    const SoundRegion& g = instrument.regions[region];
    const SoundSample& s = instrument.samples[g.sample];

    const float semitones =
        (static_cast<float>(key) - g.pitch_keycenter) * g.pitch_keytrack + g.tune;
    const double ratio = std::exp2(static_cast<double>(semitones) / 12.0);
    double step = static_cast<double>(s.rate) * ratio / static_cast<double>(rate);
    // NaN (a NaN rate or tuning) plays at the slowest step rather than poisoning position.
    step = std::isnan(step) ? 1.0 / 4096.0 : std::clamp(step, 1.0 / 4096.0, 4096.0);

    const float v = static_cast<float>(velocity) / 127.0f;
    const float gain = std::pow(10.0f, db / 20.0f) * g.volume *
                       (g.amp_veltrack * v * v + 1.0f - g.amp_veltrack);
    const float a = (1.0f + g.pan) * quarter_pi;

    std::uint64_t d = truncated_frames(static_cast<double>(g.onset) / step);
    d = std::min(d, truncated_frames(static_cast<double>(rate)));

    SoundVoice voice;
    voice.region = region;
    voice.note = note;
    voice.wait = d > delay ? 0 : delay - d;
    voice.position = static_cast<double>(g.offset);
    voice.step = step;
    voice.gain_left = std::cos(a) * gain * sqrt_two;
    voice.gain_right = std::sin(a) * gain * sqrt_two;
    voice.countdown = g.ampeg_delay * rate;
    voice.level = 0.0f;
    voice.multiplier = 1.0f;
    voice.rate = rate;
    voice.stage = stage_delay;

    if (d > delay) {
        float scratch[2 * 512];
        for (std::uint64_t left = d - delay; left > 0;) {
            const std::uint64_t n = std::min<std::uint64_t>(left, 512);
            std::fill_n(scratch, 2 * n, 0.0f);
            if (!render_voice(voice, instrument, scratch, n)) {
                break;
            }
            left -= n;
        }
    }
    return voice;
}

void add_voices(std::vector<SoundVoice>& voices, const std::vector<SoundVoice>& added) {
    for (const SoundVoice& v : added) {
        if (voices.size() >= voice_limit) {
            auto victim = voices.end();
            for (auto it = voices.begin(); it != voices.end(); ++it) {
                if (it->stage == stage_release &&
                    (victim == voices.end() ||
                     total_order_key(it->level) < total_order_key(victim->level))) {
                    victim = it;
                }
            }
            voices.erase(victim == voices.end() ? voices.begin() : victim);
        }
        voices.push_back(v);
    }
}

namespace {

std::vector<SoundVoice> voices_of(const SoundInstrument& instrument,
                                  const std::array<std::vector<std::uint32_t>, 128>& lists,
                                  std::int32_t key, std::int32_t velocity, std::int64_t seed,
                                  std::uint64_t note, std::uint64_t delay, float rate, float db) {
    std::vector<SoundVoice> voices;
    if (key < 0 || key > 127) {
        return voices;
    }
    for (std::uint32_t region : pick_regions(instrument, lists[key], seed, velocity)) {
        voices.push_back(start_voice(instrument, region, key, velocity, note, delay, rate, db));
    }
    return voices;
}

}  // namespace

std::vector<SoundVoice> voices_for_note_on(const SoundInstrument& instrument, std::int32_t key,
                                           std::int32_t velocity, std::int64_t seed,
                                           std::uint64_t note, std::uint64_t delay, float rate) {
    return voices_of(instrument, instrument.attack_lists, key, velocity, seed, note, delay, rate,
                     0.0f);
}

std::vector<SoundVoice> voices_for_note_off(const SoundInstrument& instrument, std::int32_t key,
                                            std::int32_t velocity, std::int64_t seed, float held,
                                            std::uint64_t delay, float rate) {
    std::vector<SoundVoice> voices;
    if (key < 0 || key > 127) {
        return voices;
    }
    for (std::uint32_t region : pick_regions(instrument, instrument.release_lists[key], seed,
                                             velocity)) {
        const float db = -(instrument.regions[region].rt_decay * held);
        voices.push_back(start_voice(instrument, region, key, velocity, 0, delay, rate, db));
    }
    return voices;
}

std::int32_t velocity_of(double vel) {
    const double v = std::round(vel * 127.0);
    if (!(v >= 1.0)) {
        return 1;
    }
    return v >= 127.0 ? 127 : static_cast<std::int32_t>(v);
}

std::int32_t key_of(std::int64_t key) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        key, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::int32_t key_of(double key) {
    if (std::isnan(key)) {
        return 0;
    }
    const double k = std::trunc(key);
    if (k <= -2147483648.0) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (k >= 2147483647.0) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(k);
}

std::uint64_t frames_of(double frames) {
    return truncated_frames(std::round(frames));
}

std::int64_t signed_frames_of(double frames) {
    if (std::isnan(frames)) {
        return 0;
    }
    const double f = std::round(frames);
    if (f <= -9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::min();
    }
    if (f >= 9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(f);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return r;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return r;
}

}  // namespace tarsel
