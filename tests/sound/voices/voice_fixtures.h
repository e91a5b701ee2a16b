// Small instruments built in memory for the voice engine tests, the shared reader of the
// WAV files the renders write, and a tiny Standard MIDI File writer for FluidSynth.
#pragma once

#include "sound/instrument.h"
#include "wav_reader.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace tarsel::testing {

// A mono sample of `frames` values all equal to `value` (a 16-bit sample).
inline SoundSample constant_sample(std::uint64_t frames, std::int16_t value = 16384,
                                   float rate = 44100.0f) {
    return SoundSample{std::vector<std::int16_t>(frames, value), 1, frames, rate};
}

// A region playing all of sample `sample` (frames long) on every key and velocity.
inline SoundRegion whole_region(std::uint64_t sample, std::uint64_t frames) {
    SoundRegion r;
    r.sample = sample;
    r.end = frames;
    r.loop_end = frames;
    return r;
}

// The instrument with its key lists built from the regions' key ranges; onsets as given.
inline std::shared_ptr<SoundInstrument> make_instrument(std::vector<SoundSample> samples,
                                                        std::vector<SoundRegion> regions) {
    auto inst = std::make_shared<SoundInstrument>();
    inst->samples = std::move(samples);
    inst->regions = std::move(regions);
    for (std::uint32_t i = 0; i < inst->regions.size(); ++i) {
        const SoundRegion& r = inst->regions[i];
        for (int k = std::max(r.lokey, 0); k <= std::min(r.hikey, 127); ++k) {
            (r.trigger ? inst->release_lists : inst->attack_lists)[k].push_back(i);
        }
    }
    return inst;
}

struct MidiNote {
    double start, end;  // seconds
    int key, velocity;  // velocity 1..127
};

// A format-0 file at 120 beats per minute with 1000 ticks per beat (2000 ticks a second).
inline void write_midi(const std::string& path, const std::vector<MidiNote>& notes) {
    struct Event {
        std::uint64_t tick;
        int order;
        std::uint8_t status, key, velocity;
    };
    std::vector<Event> events;
    for (const MidiNote& n : notes) {
        events.push_back({static_cast<std::uint64_t>(n.start * 2000 + 0.5), 1, 0x90,
                          static_cast<std::uint8_t>(n.key), static_cast<std::uint8_t>(n.velocity)});
        events.push_back({static_cast<std::uint64_t>(n.end * 2000 + 0.5), 0, 0x80,
                          static_cast<std::uint8_t>(n.key), 64});
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
    });
    std::vector<std::uint8_t> track = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20};
    std::uint64_t last = 0;
    for (const Event& e : events) {
        std::uint64_t delta = e.tick - last;
        last = e.tick;
        std::uint8_t vlq[10];
        int n = 0;
        vlq[n++] = delta & 0x7F;
        while (delta >>= 7) {
            vlq[n++] = 0x80 | (delta & 0x7F);
        }
        while (n > 0) {
            track.push_back(vlq[--n]);
        }
        track.insert(track.end(), {e.status, e.key, e.velocity});
    }
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
    std::vector<std::uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x03, 0xE8,
                                      'M', 'T', 'r', 'k'};
    const auto size = static_cast<std::uint32_t>(track.size());
    file.insert(file.end(), {static_cast<std::uint8_t>(size >> 24),
                             static_cast<std::uint8_t>(size >> 16),
                             static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
    file.insert(file.end(), track.begin(), track.end());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

}  // namespace tarsel::testing
