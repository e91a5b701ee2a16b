// Reads back a 16-bit PCM WAV recording as the tests check it: the header fields by their
// offsets and the samples after byte 44.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "temp_folder.h"

namespace tarsel::test {

struct WavFile {
    std::vector<std::uint8_t> bytes;
    std::uint32_t u32(std::size_t at) const {
        return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
    }
    std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8); }
    std::string tag(std::size_t at) const { return std::string(bytes.begin() + at, bytes.begin() + at + 4); }
    bool canonical() const {
        return bytes.size() >= 44 && tag(0) == "RIFF" && tag(8) == "WAVE" && tag(12) == "fmt " && u32(16) == 16 &&
               u16(20) == 1 && u16(34) == 16 && tag(36) == "data" && u32(4) == u32(40) + 36;
    }
    std::uint16_t channels() const { return u16(22); }
    std::uint32_t rate() const { return u32(24); }
    std::uint32_t data_size() const { return u32(40); }
    std::vector<std::int16_t> samples() const {
        std::vector<std::int16_t> out;
        for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) out.push_back(static_cast<std::int16_t>(u16(i)));
        return out;
    }
};

inline WavFile read_wav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return WavFile{std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {})};
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const char* stem = "tarsel-mic")
        : path_(test_support::fs_path(test_support::make_temp_folder(std::string(stem) + "-"))) {}
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // The path of `name` in the folder, as UTF-8 text.
    std::string file(const std::string& name) const { return test_support::utf8_path(path_ / name); }

private:
    std::filesystem::path path_;
};

}  // namespace tarsel::test
