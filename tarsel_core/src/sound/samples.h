// Sample files of SFZ instruments: finding a sample file from the instrument's text,
// decoding WAV, FLAC and Ogg Vorbis into 16-bit samples, and the per-load cache that
// decodes each file once. Runs on the loading thread only.
#pragma once

#include "os/files.h"
#include "sound/instrument.h"
#include "sound/wav.h"

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarsel {

struct CachedSample {
    std::uint64_t index = 0;  // into the load's sample list
    std::optional<FileLoop> loop;
};

struct PathHash {
    std::size_t operator()(const std::filesystem::path& p) const { return std::filesystem::hash_value(p); }
};

// What one instrument load has found and decoded; discarded with the load.
struct SampleCache {
    // Decoded files; keys compare as paths, component by component.
    std::unordered_map<std::filesystem::path, CachedSample, PathHash> samples;
    // Sample texts already resolved to paths, and the folders listed meanwhile.
    std::unordered_map<std::string, std::string> resolved;
    os::FolderListings listings;
};

struct SampleLoad {
    std::optional<CachedSample> sample;
    std::string error;  // "<kind>:<path>" when sample is empty
};

// Finds, decodes and caches the sample file named by default_path + sample_text (with
// "\" read as "/") below `folder`. Absolute names are refused: they become the name
// "missing" in `folder`.
SampleLoad load_region_sample(const std::string& default_path, const std::string& sample_text,
                              const std::string& folder, SampleCache& cache,
                              std::vector<SoundSample>& samples);

// Decoders; each gives nothing with `error` set to its kind ("flac", "ogg" or "open").
std::optional<SoundSample> read_flac_sample(const std::string& path, std::string& error);
std::optional<SoundSample> read_ogg_sample(const std::string& path, std::string& error);

}  // namespace tarsel
