/*
 * Fuzzes read_sf2 through a mapped file, reading presets 0 and 1; every region found must end
 * within the first sample's frame count, and its first and last frames are then read.
 */
#include "sound/sf2.h"
#include "fuzz_file.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = tarsel::testing::fuzz_file(".sf2", data, size);
    std::string error;
    const tarsel::FileBytes file = tarsel::map_file(path, error);
    for (std::uint64_t preset : {0, 1}) {
        const tarsel::Sf2Load got = tarsel::read_sf2(file, preset);
        for (const tarsel::SoundRegion& r : got.regions) {
            // Regions point into the sample chunk; reading them must stay inside the map.
            if (r.offset > got.samples.at(0).frames || r.end > got.samples[0].frames) {
                std::abort();
            }
            tarsel::sample_frame(got.samples[0], r.offset);
            // The end == 0 test keeps end - 1 from wrapping around.
            tarsel::sample_frame(got.samples[0], r.end == 0 ? 0 : r.end - 1);
        }
    }
    return 0;
}
