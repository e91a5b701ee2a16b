// Arbitrary regions, note rows, delays and rates through the loading step, the offline
// render and live playback: nothing may crash, overflow or hang. Times stay within a few
// seconds so that every render is bounded.
#include "sound/loading.h"
#include "sound/render.h"
#include "sound/sound_set.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>

using namespace tarsel;

namespace {

// Chooses a float shape with a value from 0 to 3. Case 0 is any finite float and case 1 is NaN.
// Cases 2 and 3 give a value in [-2, 2], so the bounded range is picked half the time.
float any_float(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
        return in.ConsumeFloatingPoint<float>();
    case 1:
        return std::nanf("");
    default:
        return in.ConsumeFloatingPointInRange(-2.0f, 2.0f);
    }
}

}  // namespace

// Builds a one-sample instrument from the input and renders it offline. It then feeds the
// remaining bytes to a live SoundSet as note and mix commands. It always returns 0 and signals
// failure only through the trap.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    auto inst = std::make_shared<SoundInstrument>();
    const auto channels = in.ConsumeIntegralInRange<std::uint64_t>(1, 2);
    const auto frames = in.ConsumeIntegralInRange<std::uint64_t>(1, 400);
    // Holds channels × frames values, at most 800 for stereo at 400 frames.
    std::vector<std::int16_t> values(channels * frames);
    for (auto& v : values) {
        v = in.ConsumeIntegral<std::int16_t>();
    }
    inst->samples.push_back(SoundSample{values, channels, frames,
                                        in.ConsumeFloatingPointInRange(1.0f, 200000.0f)});
    const int region_count = in.ConsumeIntegralInRange(1, 4);
    for (int i = 0; i < region_count; ++i) {
        SoundRegion r;
        // Offsets and loop points stay within the sample, but end may pass the last frame by up to
        // 10.
        r.offset = in.ConsumeIntegralInRange<std::uint64_t>(0, frames);
        r.end = in.ConsumeIntegralInRange<std::uint64_t>(0, frames + 10);
        r.loop_start = in.ConsumeIntegralInRange<std::uint64_t>(0, frames);
        r.loop_end = in.ConsumeIntegralInRange<std::uint64_t>(0, frames);
        r.loop_mode = in.ConsumeIntegralInRange<std::uint8_t>(0, 2);
        r.trigger = in.ConsumeIntegralInRange<std::uint8_t>(0, 1);
        // Keys run from -5 to 130 and velocities up to 128, a little past the usual MIDI bounds.
        r.lokey = in.ConsumeIntegralInRange(-5, 130);
        r.hikey = in.ConsumeIntegralInRange(-5, 130);
        r.lovel = in.ConsumeIntegralInRange(0, 128);
        r.hivel = in.ConsumeIntegralInRange(0, 128);
        r.lorand = any_float(in);
        r.hirand = any_float(in);
        // Scaling turns a bounded [-2, 2] draw into about ±120 for keycenter, ±24 for tune and
        // ±0.2 s for the first three envelope times.
        r.pitch_keycenter = any_float(in) * 60;
        r.pitch_keytrack = any_float(in);
        r.tune = any_float(in) * 12;
        r.volume = any_float(in);
        r.amp_veltrack = any_float(in);
        r.pan = any_float(in);
        r.ampeg_delay = any_float(in) * 0.1f;
        r.ampeg_attack = any_float(in) * 0.1f;
        r.ampeg_hold = any_float(in) * 0.1f;
        r.ampeg_decay = any_float(in);
        r.ampeg_sustain = any_float(in);
        r.ampeg_release = any_float(in);
        r.rt_decay = any_float(in);
        inst->regions.push_back(r);
    }
    // A false result rejects this instrument, and the input ends here.
    if (!finish_instrument(*inst)) {
        return 0;
    }

    std::vector<double> notes;
    std::vector<std::int64_t> seeds;
    // Each of up to 12 rows adds four doubles: start, an end that may come before start, a key
    // from -10 to 140 and a velocity from -0.5 to 1.5. Each row also adds one seed.
    const int rows = in.ConsumeIntegralInRange(0, 12);
    for (int i = 0; i < rows; ++i) {
        const double start = in.ConsumeFloatingPointInRange(-2.0, 3.0);
        notes.insert(notes.end(), {start, start + in.ConsumeFloatingPointInRange(-1.0, 3.0),
                                   static_cast<double>(in.ConsumeIntegralInRange(-10, 140)),
                                   in.ConsumeFloatingPointInRange(-0.5, 1.5)});
        seeds.push_back(in.ConsumeIntegral<std::int64_t>());
    }
    const double rates[] = {8000.0, 22050.0, 48000.0, 96000.0};
    const double rate = rates[in.ConsumeIntegralInRange(0, 3)];
    std::atomic<std::uint64_t> progress{0};
    std::atomic<bool> stop{false};
    // Workers range from 1 to 4, and the last field takes 0 to 3.
    const MixRequest request{notes, seeds, in.ConsumeFloatingPointInRange(-1.0, 1.0),
                             in.ConsumeFloatingPointInRange(-0.5, 1.0), rate,
                             in.ConsumeIntegralInRange(1u, 4u),
                             in.ConsumeIntegralInRange<std::size_t>(0, 3)};
    const auto out = render_mix(*inst, request, progress, stop);
    // A failed render, or any output other than two floats per frame, traps, so the fuzzer records
    // a crash.
    if (!out || out->size() != 2 * mix_frame_count(request.rate, request.length)) {
        __builtin_trap();
    }

    SoundSet set;
    {
        // The instrument is stored under the state lock before the stream is created from the set.
        StateLock s(*set.state());
        s->instrument = inst;
    }
    // The stream rate is any double the input supplies.
    SetPlayback playback = set.stream(in.ConsumeFloatingPoint<double>())._instantiate_playback();
    std::vector<float> buffer(2 * 1024);
    std::vector<std::int64_t> ids;
    // Each pass consumes at least one byte for the choice while bytes remain, so the loop always
    // ends.
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            ids.push_back(set.note_on(in.ConsumeIntegral<std::int64_t>(), in.ConsumeFloatingPoint<double>(),
                                      in.ConsumeFloatingPoint<double>(), in.ConsumeIntegral<std::int64_t>()));
            break;
        case 1:
            // Turns off a known id when one exists; otherwise it uses an arbitrary id.
            set.note_off(ids.empty() ? in.ConsumeIntegral<std::int64_t>()
                                     : ids[in.ConsumeIntegralInRange<std::size_t>(0, ids.size() - 1)],
                         in.ConsumeFloatingPoint<double>());
            break;
        case 2:
            set.all_off();
            break;
        default:
            // Frame counts run from -1 to 1024. The buffer's 2 × 1024 floats fit 1024 stereo
            // frames, and -1 and 0 test counts that are not positive.
            playback._mix(buffer.data(), 1.0f, in.ConsumeIntegralInRange(-1, 1024));
            break;
        }
    }
    return 0;
}
