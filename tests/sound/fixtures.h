// Test helpers for the instrument readers: the shared temporary folder, byte builders for RIFF
// files, and running the sox/flac/oggenc programs to make real fixture files.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "linux_only.h"
#include "temp_folder.h"

namespace tarsel::testing {

using Bytes = std::vector<std::uint8_t>;

using TempDir = test_support::TempDir;

inline void put(Bytes& b, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) {
        b.push_back(static_cast<std::uint8_t>(v & 0xFF));
        v >>= 8;
    }
}

inline void append(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
inline void append(Bytes& b, const Bytes& s) { b.insert(b.end(), s.begin(), s.end()); }

// A chunk: id, size, data and the pad byte of an odd size.
inline Bytes chunk(const std::string& id, const Bytes& data) {
    Bytes b;
    append(b, id);
    put(b, data.size(), 4);
    append(b, data);
    if (data.size() % 2 == 1) {
        b.push_back(0);
    }
    return b;
}

inline Bytes list(const std::string& type, const Bytes& body) {
    Bytes data;
    append(data, type);
    append(data, body);
    return chunk("LIST", data);
}

inline Bytes riff(const std::string& form, const Bytes& body) {
    Bytes b;
    append(b, "RIFF");
    put(b, body.size() + 4, 4);
    append(b, form);
    append(b, body);
    return b;
}

inline Bytes fmt_chunk(std::uint32_t format, std::uint32_t channels, std::uint32_t rate, std::uint32_t bits) {
    Bytes f;
    put(f, format, 2);
    put(f, channels, 2);
    put(f, rate, 4);
    put(f, rate * channels * ((bits + 7) / 8), 4);
    put(f, channels * ((bits + 7) / 8), 2);
    put(f, bits, 2);
    return chunk("fmt ", f);
}

// A sampler chunk holding one loop from `start` to `last` (inclusive).
inline Bytes smpl_chunk(std::uint32_t start, std::uint32_t last) {
    Bytes s(28, 0);
    put(s, 1, 4);  // loop count
    put(s, 0, 4);  // sampler data
    put(s, 0, 4);  // cue id
    put(s, 0, 4);  // type
    put(s, start, 4);
    put(s, last, 4);
    put(s, 0, 4);
    put(s, 0, 4);
    return chunk("smpl", s);
}

inline Bytes pcm16(std::initializer_list<int> values) {
    Bytes b;
    for (int v : values) {
        put(b, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)), 2);
    }
    return b;
}

inline void write_file(const std::string& path, const Bytes& bytes) {
    std::filesystem::create_directories(test_support::fs_path(path).parent_path());
    std::ofstream(test_support::fs_path(path), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(test_support::fs_path(path).parent_path());
    std::ofstream(test_support::fs_path(path), std::ios::binary) << text;
}

inline Bytes read_file(const std::string& path) {
    std::ifstream in(test_support::fs_path(path), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a shell command quietly; true when it exits 0.
inline bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }


}  // namespace tarsel::testing
