// Runs the built host program as a real child for the tests: one-shot runs with their
// output, and a serve session driven packet by packet (or byte by byte) over its pipes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/process.h"
#include "os/streams.h"
#include "env_variable.h"
#include "temp_folder.h"

namespace tarsel::host::testing {

inline const std::string kProgram = TARSEL_PLUGIN_HOST_PROGRAM;
inline const std::string kTestBundle = TARSEL_TEST_INSTRUMENT_BUNDLE;

using test_support::EnvVariable;

// A float stereo WAV file as the program writes it.
struct Wav {
    std::uint32_t riff_size = 0, fmt_size = 0, rate = 0, byte_rate = 0, data_size = 0;
    std::uint16_t format = 0, channels = 0, frame_bytes = 0, bits = 0;
    bool tags_ok = false;
    std::vector<float> samples;  // interleaved
    std::size_t frames() const { return samples.size() / 2; }
    float left(std::size_t i) const { return samples[2 * i]; }
    float right(std::size_t i) const { return samples[2 * i + 1]; }
};

inline Wav read_wav(const std::string& bytes) {
    Wav w;
    if (bytes.size() < 44) return w;
    auto u32 = [&](int at) { std::uint32_t v; std::memcpy(&v, bytes.data() + at, 4); return v; };
    auto u16 = [&](int at) { std::uint16_t v; std::memcpy(&v, bytes.data() + at, 2); return v; };
    w.tags_ok = bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 8, "WAVEfmt ") == 0 && bytes.compare(36, 4, "data") == 0;
    w.riff_size = u32(4);
    w.fmt_size = u32(16);
    w.format = u16(20);
    w.channels = u16(22);
    w.rate = u32(24);
    w.byte_rate = u32(28);
    w.frame_bytes = u16(32);
    w.bits = u16(34);
    w.data_size = u32(40);
    w.samples.resize((bytes.size() - 44) / 4);
    std::memcpy(w.samples.data(), bytes.data() + 44, w.samples.size() * 4);
    return w;
}

inline os::RunResult run_program(const std::vector<std::string>& args) {
    return os::run_collect(kProgram, args, std::chrono::seconds(60));
}

using test_support::TempDir;
using test_support::read_all;

struct Packet {
    char tag = 0;
    std::string payload;
};

inline std::string frame_packet(char tag, const std::string& payload = "") {
    const auto n = static_cast<std::uint32_t>(payload.size() + 1);
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (8 * i));
    return out + tag + payload;
}

// A "serve" child. Standard error goes to the null device unless asked for.
class ServeChild {
public:
    explicit ServeChild(os::Stdio err = os::Stdio::null) : ServeChild(kProgram, {"serve"}, err) {}
    // The session started by `program` with `args` (a wrapper that ends by running it).
    ServeChild(const std::string& program, const std::vector<std::string>& args, os::Stdio err = os::Stdio::null) {
        child_ = os::ChildProcess::spawn(program, args, {os::Stdio::pipe, os::Stdio::pipe, err});
        if (!child_) return;
        in_ = child_->take_stdin();
        out_ = child_->take_stdout();
        err_ = child_->take_stderr();
    }
    bool started() const { return child_ != nullptr; }
    void write(const std::string& bytes) { ASSERT_TRUE(in_->write_all(bytes.data(), bytes.size())); }
    void send(char tag, const std::string& payload = "") { write(frame_packet(tag, payload)); }
    // The next packet, or nothing at the end of the child's output.
    std::optional<Packet> next() {
        unsigned char head[4];
        if (!os::read_exact(*out_, head, 4)) return std::nullopt;
        const std::uint32_t n = head[0] | (head[1] << 8) | (head[2] << 16) | (std::uint32_t{head[3]} << 24);
        std::string body(n, '\0');
        if (n == 0 || !os::read_exact(*out_, body.data(), n)) return std::nullopt;
        return Packet{body[0], body.substr(1)};
    }
    // The next packet, which must have `tag`; its payload.
    std::string expect(char tag) {
        auto p = next();
        EXPECT_TRUE(p.has_value()) << "no packet, wanted " << tag;
        if (!p) return {};
        EXPECT_EQ(p->tag, tag) << p->payload.substr(0, 200);
        return p->payload;
    }
    // The child's output after what has been read must be empty.
    bool output_ended() {
        char c;
        return out_->read(&c, 1) == 0;
    }
    void close_input() { in_->close_write(); }
    // Stops reading the child's replies (the bridge went away).
    void close_output() { out_.reset(); }
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) { return child_->wait_for(limit); }
    os::InStream* err() { return err_.get(); }

private:
    std::unique_ptr<os::ChildProcess> child_;
    std::unique_ptr<os::OutStream> in_;
    std::unique_ptr<os::InStream> out_;
    std::unique_ptr<os::InStream> err_;
};

inline std::string block_request(std::uint32_t frames, const std::string& records = "", std::optional<std::uint32_t> count = {}) {
    std::string p;
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) p += static_cast<char>(v >> (8 * i));
    };
    u32(frames);
    u32(count.value_or(static_cast<std::uint32_t>(records.size() / 16)));
    return p + records;
}

inline std::vector<float> floats_of(const std::string& bytes) {
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

}  // namespace tarsel::host::testing
