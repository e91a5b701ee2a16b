/*
 * Parses a SoundFont 2 file held in memory into one sample and the playable regions of a single
 * chosen preset. Bytes and Records read little-endian fields that come back as 0 outside the file
 * or the chunk, so malformed sizes yield empty or zero data rather than reads out of range.
 * read_sf2 walks the RIFF chunks to find the hydra tables and the sample data, lists and sorts the
 * preset names, then follows the chosen preset's zones into its instruments' zones. For each zone
 * it merges generators through ZoneState into one SoundRegion. Every region points at the single
 * whole-chunk sample that is pushed last.
 */
#include "sound/sf2.h"

#include "core/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>

namespace tarsel {

namespace {

// Cap on emitted regions; zones past it are still visited but produce nothing.
constexpr std::size_t max_regions = 1048576;
// Instrument zones looked at for one preset, across all its preset zones. Bag indices are
// 16-bit, so a crafted file could otherwise ask for 2^32 zone pairs; real presets use a
// few thousand.
constexpr std::uint64_t max_zone_visits = 1u << 24;
// Operators 43 and 44 are handled before this bound is checked; any other operator at or above
// this count is ignored by ZoneState::apply.
constexpr std::size_t generator_count = 61;

struct Range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // walk only builds ranges whose end is at or above their start, so this never wraps for them;
    // a default Range has size 0.
    std::uint64_t size() const { return end - start; }
};

struct Bytes {
    const std::uint8_t* data;
    std::uint64_t size;

    // Any byte at or past the end reads as 0, so a multi-byte read straddling the end is
    // zero-padded; for example, u16 at size - 1 returns only the low byte.
    std::uint32_t u8(std::uint64_t at) const { return at < size ? data[at] : 0; }
    std::uint32_t u16(std::uint64_t at) const { return u8(at) | (u8(at + 1) << 8); }
    std::uint32_t u32(std::uint64_t at) const { return u16(at) | (u16(at + 2) << 16); }
    bool id(std::uint64_t at, const char* four) const {
        // at <= size is tested before subtracting, so the length test cannot wrap.
        return at <= size && size - at >= 4 && std::memcmp(data + at, four, 4) == 0;
    }
};

// Records of one chunk; fields past the chunk (and the file) read as 0.
struct Records {
    Bytes bytes;
    Range range;
    std::uint64_t record_size;

    // A trailing partial record is not counted.
    std::uint64_t count() const { return range.size() / record_size; }
    std::uint32_t u8(std::uint64_t i, std::uint64_t field) const { return in(i, field, 1) ? bytes.u8(at(i, field)) : 0; }
    std::uint32_t u16(std::uint64_t i, std::uint64_t field) const { return in(i, field, 2) ? bytes.u16(at(i, field)) : 0; }
    std::uint32_t u32(std::uint64_t i, std::uint64_t field) const { return in(i, field, 4) ? bytes.u32(at(i, field)) : 0; }

private:
    std::uint64_t at(std::uint64_t i, std::uint64_t field) const { return range.start + i * record_size + field; }
    bool in(std::uint64_t i, std::uint64_t field, std::uint64_t width) const {
        // A field must lie wholly inside the record, and the record inside the chunk; otherwise
        // the getters return 0 without touching the bytes.
        return i < count() && field + width <= record_size;
    }
};

struct Generator {
    std::uint16_t op;
    std::uint16_t amount;  // raw bits; signed, unsigned or a (low, high) byte pair by operator
};

// Generator values of one zone, indexed by operator, with the key and velocity ranges kept apart;
// the ranges default to 0..127, so a zone without range generators matches every key and velocity.
struct ZoneState {
    std::array<std::int32_t, generator_count> gen{};
    std::int32_t key_lo = 0, key_hi = 127, vel_lo = 0, vel_hi = 127;

    void apply(const Generator& g) {
        if (g.op == 43) {
            // The low byte is the lower bound and the high byte the upper bound; for example,
            // amount 0x3C24 gives keys 36..60.
            key_lo = g.amount & 0xFF;
            key_hi = g.amount >> 8;
        } else if (g.op == 44) {
            vel_lo = g.amount & 0xFF;
            vel_hi = g.amount >> 8;
        } else if (g.op < generator_count) {
            // The amount is sign-extended from 16 bits, so 0xFFFF stores -1.
            gen[g.op] = static_cast<std::int16_t>(g.amount);
        }
    }
};

// The generators of bag b: from its first generator index to the next bag's, never past
// the generator chunk; a backwards range is empty.
std::vector<Generator> bag_generators(const Records& bags, const Records& gens, std::uint64_t b) {
    const std::uint64_t first = bags.u16(b, 0);
    // The next bag's first index bounds this bag; when b + 1 is past the bag chunk it reads 0,
    // giving an empty list.
    const std::uint64_t last = std::min<std::uint64_t>(bags.u16(b + 1, 0), gens.count());
    std::vector<Generator> out;
    for (std::uint64_t g = first; g < last; ++g) {
        out.push_back({static_cast<std::uint16_t>(gens.u16(g, 0)), static_cast<std::uint16_t>(gens.u16(g, 2))});
    }
    return out;
}

// Instrument (41) and sample (53) indices are unsigned: sign-extending them would turn
// large indices into negative ones.
std::optional<std::uint32_t> first_index(const std::vector<Generator>& gens, std::uint16_t op) {
    // Only the first generator with this operator counts.
    for (const Generator& g : gens) {
        if (g.op == op) {
            return g.amount;
        }
    }
    return std::nullopt;
}

float envelope_seconds(std::int32_t timecents) {
    // Converts timecents to seconds: 0 gives 1 s, 1200 gives 2 s and -1200 gives 0.5 s; -12000 and
    // below give no time at all.
    return timecents <= -12000 ? 0.0f : std::exp2(static_cast<float>(timecents) / 1200.0f);
}

std::uint64_t clamp_frame(std::int64_t v, std::uint64_t frames) {
    // Negative positions clamp to the first frame, and positions past the sample data clamp to
    // frames.
    if (v < 0) {
        return 0;
    }
    return std::min(static_cast<std::uint64_t>(v), frames);
}

}  // namespace

Sf2Load read_sf2(const FileBytes& file, std::uint64_t preset) {
    Sf2Load out;
    // A null file gives an empty view, which then fails the size check below.
    const Bytes bytes{file ? file->data() : nullptr, file ? file->size() : 0};
    if (bytes.size < 12 || !bytes.id(0, "RIFF") || !bytes.id(8, "sfbk")) {
        out.error = "sf2";
        return out;
    }
    struct Entry {
        std::uint64_t start;
        char id[4];
        std::uint64_t end;
    };
    // Lists the chunks in r. Each chunk has an 8-byte id and size header; a LIST chunk reports its
    // 4-byte list type as its id and starts after it. Chunk ends are clamped to r, and the next
    // chunk begins after the size padded to even, so size 5 advances 14 bytes.
    const auto walk = [&](Range r) {
        std::vector<Entry> entries;
        std::uint64_t q = r.start;
        while (q + 8 <= r.end) {
            const std::uint64_t size = bytes.u32(q + 4);
            const std::uint64_t end = std::min(r.end, q + 8 + size);
            Entry e{};
            if (bytes.id(q, "LIST") && end >= q + 12) {
                e.start = q + 12;
                std::memcpy(e.id, bytes.data + q + 8, 4);
            } else {
                e.start = q + 8;
                std::memcpy(e.id, bytes.data + q, 4);
            }
            e.end = end;
            entries.push_back(e);
            // If a size runs past r, q lands beyond r.end and the loop stops.
            q = q + 8 + size + (size & 1);
        }
        return entries;
    };
    // Top-level chunks start after the 12-byte RIFF header and form type.
    const auto top = walk({12, bytes.size});
    if (top.empty()) {
        out.error = "sf2";
        return out;
    }
    Range phdr, pbag, pgen, inst, ibag, igen, shdr, smpl;
    const std::pair<const char*, Range*> hydra[] = {{"phdr", &phdr}, {"pbag", &pbag}, {"pgen", &pgen},
                                                    {"inst", &inst}, {"ibag", &ibag}, {"igen", &igen},
                                                    {"shdr", &shdr}};
    for (const Entry& t : top) {
        // Only chunks whose id ends in "dta" are searched; the first letter then decides whether
        // hydra tables or sample data are read.
        if (std::memcmp(t.id + 1, "dta", 3) != 0) {
            continue;
        }
        for (const Entry& sub : walk({t.start, t.end})) {
            if (t.id[0] == 'p') {
                // A repeated sub-chunk name overwrites the earlier range, so the last one wins.
                for (const auto& [name, range] : hydra) {
                    if (std::memcmp(sub.id, name, 4) == 0) {
                        *range = {sub.start, sub.end};
                    }
                }
            } else if (t.id[0] == 's' && std::memcmp(sub.id, "smpl", 4) == 0) {
                smpl = {sub.start, sub.end};
            }
        }
    }
    // Missing bag, generator or instrument tables are allowed; they simply yield no regions.
    if (smpl.size() == 0 || phdr.size() == 0 || shdr.size() == 0) {
        out.error = "sf2";
        return out;
    }
    // Each table is read through its own chunk range with the record size given here.
    const Records presets{bytes, phdr, 38}, pbags{bytes, pbag, 4}, pgens{bytes, pgen, 4}, insts{bytes, inst, 22},
        ibags{bytes, ibag, 4}, igens{bytes, igen, 4}, samples{bytes, shdr, 46};

    struct PresetEntry {
        std::string name;
        std::uint32_t bank, number;
        std::uint64_t record;
    };
    std::vector<PresetEntry> list;
    // The last preset record is not listed; its bag index only marks where the previous preset's
    // zones end, and it is read below as chosen + 1.
    for (std::uint64_t i = 0; i + 1 < presets.count(); ++i) {
        // The 20-byte name field lies inside the chunk because i + 1 < count; strnlen stops at 20
        // when there is no terminator.
        const auto* name = reinterpret_cast<const char*>(bytes.data + phdr.start + i * 38);
        const std::size_t len = strnlen(name, 20);
        // Field 22 is the bank and field 20 the preset number; i keeps the record index for use
        // after the sort.
        list.push_back({std::string(trim_white(utf8_lossy(std::string_view(name, len)))), presets.u16(i, 22),
                        presets.u16(i, 20), i});
    }
    // The sort is stable, so presets sharing a bank and number keep their file order; `preset`
    // indexes this sorted order.
    std::stable_sort(list.begin(), list.end(), [](const PresetEntry& a, const PresetEntry& b) {
        return a.bank != b.bank ? a.bank < b.bank : a.number < b.number;
    });
    for (const PresetEntry& p : list) {
        out.preset_names.push_back(p.name);
    }
    if (preset >= list.size()) {
        out.error = "preset";
        return out;
    }

    // The sample data is 16-bit mono, two bytes per frame; an odd trailing byte is dropped.
    const std::uint64_t frames = smpl.size() / 2;
    const std::uint64_t chosen = list[preset].record;
    const std::uint64_t bag_first = presets.u16(chosen, 24);
    // The next preset record's bag index ends this preset's bag range; a range that runs backwards
    // is empty.
    const std::uint64_t bag_last = presets.u16(chosen + 1, 24);
    ZoneState preset_default;
    // Counts the instrument zones visited across the whole preset; both loops stop once it reaches
    // max_zone_visits.
    std::uint64_t visits = 0;
    for (std::uint64_t j = 0; bag_first + j < bag_last && visits < max_zone_visits; ++j) {
        const auto gens = bag_generators(pbags, pgens, bag_first + j);
        // Each zone starts from the global preset zone's values, and its own generators then
        // override them.
        ZoneState pz = preset_default;
        for (const Generator& g : gens) {
            pz.apply(g);
        }
        const auto instrument = first_index(gens, 41);
        if (!instrument) {
            // Only a first zone without an instrument is global; later zones without one are
            // skipped.
            if (j == 0) {
                preset_default = pz;
            }
            continue;
        }
        // An instrument's zones end at the next instrument record's bag index, so the last record
        // and any index past the table are rejected.
        if (*instrument + std::uint64_t{1} >= insts.count()) {
            continue;
        }
        const std::uint64_t ibag_first = insts.u16(*instrument, 20);
        const std::uint64_t ibag_last = insts.u16(*instrument + 1, 20);
        std::vector<Generator> global;
        for (std::uint64_t m = 0; ibag_first + m < ibag_last && visits < max_zone_visits; ++m, ++visits) {
            const auto own = bag_generators(ibags, igens, ibag_first + m);
            const auto sample = first_index(own, 53);
            if (!sample) {
                // The global instrument zone is kept as raw generators and replayed under each
                // local zone, so local values override it.
                if (m == 0) {
                    global = own;
                }
                continue;
            }
            // As with instruments, the last sample header is excluded.
            if (*sample + std::uint64_t{1} >= samples.count()) {
                continue;
            }
            ZoneState z;
            // Envelope times start at -12000, which envelope_seconds turns into 0 s; for release,
            // this gives the 5 ms floor below.
            for (int op : {33, 34, 35, 36, 38}) {
                z.gen[op] = -12000;
            }
            // Key tracking defaults to 100, one semitone per key; the root key defaults to -1,
            // meaning it is taken from the sample header.
            z.gen[56] = 100;
            z.gen[58] = -1;
            for (const Generator& g : global) {
                z.apply(g);
            }
            for (const Generator& g : own) {
                z.apply(g);
            }
            // For these operators the preset value is added to the instrument's instead of
            // replacing it; apart from the key and velocity ranges, no other preset generator
            // affects the region.
            for (int op : {17, 33, 34, 35, 36, 37, 38, 48, 51, 52, 56}) {
                z.gen[op] += pz.gen[op];
            }
            // The region answers only where the preset and instrument ranges overlap; for example,
            // keys 0..60 and 48..127 give 48..60.
            const std::int32_t key_lo = std::max(z.key_lo, pz.key_lo), key_hi = std::min(z.key_hi, pz.key_hi);
            const std::int32_t vel_lo = std::max(z.vel_lo, pz.vel_lo), vel_hi = std::min(z.vel_hi, pz.vel_hi);
            if (key_lo > key_hi || vel_lo > vel_hi) {
                continue;
            }
            const std::uint64_t s = *sample;
            // In the sample header, field 36 is the rate, 44 the type bits, 40 the original pitch
            // and 41 a signed correction in cents.
            const std::uint32_t rate = samples.u32(s, 36);
            const std::uint32_t type = samples.u16(s, 44);
            // ROM samples have no data here; compressed (SF3-style) samples would play
            // their compressed bytes as noise.
            if (rate == 0 || (type & 0x8000) != 0 || (type & 0x10) != 0) {
                continue;
            }
            // Past the cap the loop keeps going, bounded by the visit count, without adding
            // regions.
            if (out.regions.size() >= max_regions) {
                continue;
            }
            const auto& A = z.gen;
            // Header positions are absolute frames in the sample chunk. The fine operator adds
            // frames and the coarse one adds steps of 32768 frames: start 1000 with fine -10 and
            // coarse 1 gives 33758, which is then clamped to frames.
            const auto frame = [&](std::uint64_t field, int fine, int coarse) {
                return clamp_frame(static_cast<std::int64_t>(samples.u32(s, field)) + A[fine] +
                                       std::int64_t{32768} * A[coarse],
                                   frames);
            };
            SoundRegion r;
            // Every region refers to the single sample pushed at the end, whose frames span the
            // whole chunk.
            r.sample = 0;
            r.offset = frame(20, 0, 4);
            r.end = frame(24, 1, 12);
            r.loop_start = frame(28, 2, 45);
            r.loop_end = frame(32, 3, 50);
            r.onset = 0;
            r.lokey = key_lo;
            r.hikey = key_hi;
            // Velocity 0 is never matched.
            r.lovel = std::max(vel_lo, 1);
            r.hivel = vel_hi;
            r.lorand = 0.0f;
            r.hirand = 1.0f;
            const std::uint32_t pitch = samples.u8(s, 40);
            const auto correction = static_cast<std::int8_t>(samples.u8(s, 41));
            // A nonnegative root-key generator overrides the header's original pitch, which is
            // capped at 127.
            r.pitch_keycenter = static_cast<float>(A[58] >= 0 ? A[58] : static_cast<std::int32_t>(std::min(pitch, 127u)));
            r.pitch_keytrack = static_cast<float>(A[56]) / 100.0f;
            // Result is in semitones. Coarse tune, plus fine tune and header correction in cents,
            // plus a shift for the sample's own rate, because the shared sample is declared at
            // 44100. For example, a rate of 22050 adds -12.
            r.tune = static_cast<float>(A[51]) + static_cast<float>(correction + A[52]) / 100.0f +
                     12.0f * std::log2(static_cast<float>(rate) / 44100.0f);
            // Attenuation is in centibels, with negative values treated as 0, so volume never
            // exceeds 1; 200 gives 10^-0.4, about 0.40.
            r.volume = std::pow(10.0f, static_cast<float>(std::max(A[48], 0)) * -0.4f / 200.0f);
            r.amp_veltrack = 1.0f;
            if (A[17] != 0) {
                // ±500 maps to ±1 and beyond is clamped; for example, 250 gives 0.5.
                r.pan = std::clamp(static_cast<float>(A[17]) / 500.0f, -1.0f, 1.0f);
            } else {
                // Without a pan generator, sample type 2 pans to 1 and type 4 to -1; every other
                // type stays centred.
                r.pan = (type & 0xF) == 2 ? 1.0f : (type & 0xF) == 4 ? -1.0f : 0.0f;
            }
            r.ampeg_delay = envelope_seconds(A[33]);
            r.ampeg_attack = envelope_seconds(A[34]);
            r.ampeg_hold = envelope_seconds(A[35]);
            r.ampeg_decay = envelope_seconds(A[36]);
            // Sustain attenuation in centibels, clamped to 0..1440: 0 gives full level and 200
            // gives 0.1.
            r.ampeg_sustain = std::pow(10.0f, -static_cast<float>(std::clamp(A[37], 0, 1440)) / 200.0f);
            // Release never drops below 5 ms.
            r.ampeg_release = A[38] <= -12000 ? 0.005f : std::max(envelope_seconds(A[38]), 0.005f);
            r.rt_decay = 0.0f;
            // Only the low two bits count: 1 gives loop_continuous, 3 gives loop_sustain, and 0 or
            // 2 give loop_none.
            const int modes = A[54] & 3;
            r.loop_mode = modes == 1 ? loop_continuous : modes == 3 ? loop_sustain : loop_none;
            r.trigger = 0;
            out.regions.push_back(r);
        }
    }
    // One mono sample covers the whole chunk from smpl.start at 44100, the rate that the tune
    // shift above assumes.
    SoundSample sample;
    sample.data = MappedSamples{file, smpl.start};
    sample.channels = 1;
    sample.frames = frames;
    sample.rate = 44100.0f;
    out.samples.push_back(std::move(sample));
    return out;
}

}  // namespace tarsel
