#include "sound/loading.h"

#include "sound/sf2.h"
#include "sound/sfz.h"
#include "sound/text.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <tuple>

namespace tarsel {

using namespace sound;

namespace {


static_assert(std::endian::native == std::endian::little);

// The 16-bit values of a sample, read with its form chosen once rather than per value.
// Values past the data read as 0, as sample_frame has them.
class Values {
public:
    explicit Values(const SoundSample& s) {
        if (const auto* owned = std::get_if<std::vector<std::int16_t>>(&s.data)) {
            bytes_ = reinterpret_cast<const std::uint8_t*>(owned->data());
            count_ = owned->size();
        } else {
            const auto& mapped = std::get<MappedSamples>(s.data);
            const std::size_t size = mapped.file ? mapped.file->size() : 0;
            if (mapped.offset < size) {
                bytes_ = mapped.file->data() + mapped.offset;
                count_ = (size - mapped.offset) / 2;
            }
        }
    }
    std::uint64_t count() const { return count_; }
    std::int32_t magnitude(std::uint64_t j) const {
        std::int16_t v;
        std::memcpy(&v, bytes_ + 2 * j, 2);
        return v < 0 ? -static_cast<std::int32_t>(v) : v;
    }

private:
    const std::uint8_t* bytes_ = nullptr;
    std::uint64_t count_ = 0;
};

// Frames from offset to the attack: the first of the n frames from offset whose loudness
// (max(|left|, |right|) in sample_frame's scale) reaches a tenth of their peak, less 2 ms.
// Works on the integer magnitudes: v / 32768 >= t exactly when v >= t x 32768, both scalings
// by a power of two being exact.
std::uint64_t find_onset(const SoundSample& s, std::uint64_t offset, std::uint64_t end) {
    const Values values(s);
    const std::uint64_t half = truncated_frames(s.rate * 0.5f);
    const std::uint64_t n = std::min(end - offset, half);
    const std::uint64_t channels = s.channels == 2 ? 2 : 1;
    // Frames that lie past the data are silent and change neither the peak nor the search.
    const std::uint64_t stored = std::min(s.frames, values.count() / channels);
    const std::uint64_t last = offset < stored ? std::min(offset + n, stored) : offset;
    const auto loudness = [&](std::uint64_t f) {
        return channels == 2 ? std::max(values.magnitude(2 * f), values.magnitude(2 * f + 1)) : values.magnitude(f);
    };
    std::int32_t peak_value = 0;
    for (std::uint64_t f = offset; f < last; ++f) {
        peak_value = std::max(peak_value, loudness(f));
    }
    if (n == 0 || peak_value == 0) {
        return 0;
    }
    const float peak = static_cast<float>(peak_value) * (1.0f / 32768.0f);
    const float threshold = peak * 0.1f * 32768.0f;
    std::uint64_t f = offset;
    while (f < last && !(static_cast<float>(loudness(f)) >= threshold)) {
        ++f;
    }
    const std::uint64_t margin = truncated_frames(s.rate * 0.002f);
    return f - offset > margin ? f - offset - margin : 0;
}

}  // namespace

bool finish_instrument(SoundInstrument& inst) {
    std::erase_if(inst.regions, [&](const SoundRegion& r) {
        return r.sample >= inst.samples.size() || r.offset >= r.end;
    });
    if (inst.regions.empty()) {
        return false;
    }
    // Regions that share a sample and a start share their onset: compute it once.
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>, std::uint64_t> onsets;
    for (SoundRegion& r : inst.regions) {
        const SoundSample& s = inst.samples[r.sample];
        r.end = std::min(r.end, s.frames);
        r.offset = std::min(r.offset, r.end);
        if (r.loop_start >= r.loop_end || r.loop_end > r.end || r.loop_start < r.offset) {
            r.loop_mode = loop_none;
        }
        const std::uint64_t n = std::min(r.end - r.offset, truncated_frames(s.rate * 0.5f));
        const auto key = std::make_tuple(r.sample, r.offset, n);
        auto it = onsets.find(key);
        if (it == onsets.end()) {
            it = onsets.emplace(key, find_onset(s, r.offset, r.end)).first;
        }
        r.onset = it->second;
    }
    for (auto& list : inst.attack_lists) {
        list.clear();
    }
    for (auto& list : inst.release_lists) {
        list.clear();
    }
    for (std::size_t i = 0; i < inst.regions.size(); ++i) {
        const SoundRegion& r = inst.regions[i];
        const std::int32_t lo = std::max(r.lokey, 0), hi = std::min(r.hikey, 127);
        auto& lists = r.trigger != 0 ? inst.release_lists : inst.attack_lists;
        for (std::int32_t k = lo; k <= hi; ++k) {
            lists[static_cast<std::size_t>(k)].push_back(static_cast<std::uint32_t>(i));
        }
    }
    return true;
}

InstrumentLoad load_instrument(const std::string& path, std::int64_t preset) {
    InstrumentLoad out;
    auto inst = std::make_shared<SoundInstrument>();
    if (lower_extension(path) == "sf2") {
        FileBytes file = map_file(path, out.error);
        if (!file) {
            return out;
        }
        Sf2Load sf2 = read_sf2(file, preset < 0 ? 0 : static_cast<std::uint64_t>(preset));
        if (!sf2.error.empty()) {
            out.error = sf2.error;
            return out;
        }
        out.presets = std::move(sf2.preset_names);
        inst->samples = std::move(sf2.samples);
        inst->regions = std::move(sf2.regions);
    } else {
        SfzLoad sfz = load_sfz(path);
        if (!sfz.error.empty()) {
            out.error = sfz.error;
            return out;
        }
        out.presets = PackedStrings{};
        inst->samples = std::move(sfz.samples);
        inst->regions = std::move(sfz.regions);
    }
    if (!finish_instrument(*inst)) {
        out.error = "empty";
        return out;
    }
    out.instrument = std::move(inst);
    return out;
}

PackedInt64 instrument_size(const SoundInstrument* instrument) {
    if (instrument == nullptr) {
        return {};
    }
    return {static_cast<std::int64_t>(instrument->samples.size()), static_cast<std::int64_t>(instrument->regions.size())};
}

}  // namespace tarsel
