// Builds small SoundFont 2 files for tests: presets, instruments and sample headers with
// their generators, in the layout of the published format.
#pragma once

#include "sound/fixtures.h"

#include <string>
#include <vector>

namespace tarsel::testing {

// One generator record: an operator and a 16-bit amount, written as two 2-byte fields.
struct Gen {
    std::uint16_t op;
    std::uint16_t amount;
};

// range puts lo in the low byte and hi in the high byte; gen keeps the low 16 bits, so -100 is
// stored as 65436.
inline Gen range(std::uint16_t op, int lo, int hi) { return {op, static_cast<std::uint16_t>(lo | (hi << 8))}; }
inline Gen gen(std::uint16_t op, int amount) { return {op, static_cast<std::uint16_t>(amount)}; }

using Zone = std::vector<Gen>;

struct Sf2Preset {
    std::string name;
    int program = 0, bank = 0;
    std::vector<Zone> zones;
};

struct Sf2Sample {
    std::uint32_t start = 0, end = 0, loop_start = 0, loop_end = 0, rate = 44100;
    int pitch = 60, correction = 0, type = 1;
};

struct Sf2File {
    std::vector<Sf2Preset> presets;
    std::vector<std::vector<Zone>> instruments;
    std::vector<Sf2Sample> samples;
    std::vector<std::int16_t> data;
    // When false, the sdta list is written empty, with no smpl chunk.
    bool with_smpl = true;

    Bytes build() const {
        // Writes a zero-padded 20-byte field; longer names are cut, and a name of exactly 20 bytes
        // has no terminating zero.
        const auto name = [](Bytes& b, const std::string& n) {
            Bytes field(20, 0);
            std::copy(n.begin(), n.begin() + static_cast<long>(std::min<std::size_t>(n.size(), 20)), field.begin());
            append(b, field);
        };
        Bytes phdr, pbag, pgen, inst, ibag, igen, shdr;
        // Running indexes: each preset header records its first bag and each bag its first
        // generator, so a reader finds where a preset's zones end from the next header.
        int bags = 0, gens = 0;
        for (const Sf2Preset& p : presets) {
            name(phdr, p.name);
            put(phdr, p.program, 2);
            put(phdr, p.bank, 2);
            put(phdr, bags, 2);
            // Zeros fill the rest of the 38-byte header after name, program, bank and bag index.
            put(phdr, 0, 12);
            for (const Zone& z : p.zones) {
                put(pbag, gens, 2);
                // No modulators are written; each bag's modulator index is 0.
                put(pbag, 0, 2);
                ++bags;
                for (const Gen& g : z) {
                    put(pgen, g.op, 2);
                    put(pgen, g.amount, 2);
                    ++gens;
                }
            }
        }
        // The terminal EOP, bag and generator records give the last preset's zones an end index.
        name(phdr, "EOP");
        put(phdr, 0, 4);
        put(phdr, bags, 2);
        put(phdr, 0, 12);
        put(pbag, gens, 2);
        put(pbag, 0, 2);
        put(pgen, 0, 4);
        // Instrument bags and generators are numbered from 0 in their own chunks.
        bags = gens = 0;
        for (const auto& zones : instruments) {
            name(inst, "inst");
            put(inst, bags, 2);
            for (const Zone& z : zones) {
                put(ibag, gens, 2);
                put(ibag, 0, 2);
                ++bags;
                for (const Gen& g : z) {
                    put(igen, g.op, 2);
                    put(igen, g.amount, 2);
                    ++gens;
                }
            }
        }
        name(inst, "EOI");
        put(inst, bags, 2);
        put(ibag, gens, 2);
        put(ibag, 0, 2);
        put(igen, 0, 4);
        for (const Sf2Sample& s : samples) {
            name(shdr, "sample");
            put(shdr, s.start, 4);
            put(shdr, s.end, 4);
            put(shdr, s.loop_start, 4);
            put(shdr, s.loop_end, 4);
            put(shdr, s.rate, 4);
            put(shdr, static_cast<std::uint8_t>(s.pitch), 1);
            put(shdr, static_cast<std::uint8_t>(s.correction), 1);
            // Two zero bytes sit between the pitch fields and the type; each header is 46 bytes,
            // and so is the EOS terminal.
            put(shdr, 0, 2);
            put(shdr, static_cast<std::uint16_t>(s.type), 2);
        }
        name(shdr, "EOS");
        put(shdr, 0, 26);
        Bytes smpl;
        for (std::int16_t v : data) {
            put(smpl, static_cast<std::uint16_t>(v), 2);
        }
        Bytes pdta;
        for (const auto& [id, body] : {std::pair<std::string, const Bytes*>{"phdr", &phdr}, {"pbag", &pbag},
                                       {"pgen", &pgen}, {"inst", &inst}, {"ibag", &ibag}, {"igen", &igen},
                                       {"shdr", &shdr}}) {
            append(pdta, chunk(id, *body));
        }
        // The pdta chunks go in the order listed, after the INFO and sdta lists.
        Bytes body = list("INFO", chunk("ifil", Bytes{2, 0, 1, 0}));
        append(body, list("sdta", with_smpl ? chunk("smpl", smpl) : Bytes{}));
        append(body, list("pdta", pdta));
        return riff("sfbk", body);
    }
};

}  // namespace tarsel::testing
