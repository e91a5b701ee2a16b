// The pieces of the listening job that need neither FFmpeg nor the runtime: the WAV chunk
// walk, the float files, the rows, the FFmpeg arguments, the runtime version check, and the
// window loop over networks that fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "hear/hearing.h"
#include "hear/onnx_runtime.h"
#include "hear/test_files.h"
#include "hear/transcribe.h"

using namespace tarsel::hear;
using tarsel::wav_data_offset;
using ::testing::ElementsAre;

namespace {

// Encodes `v` as four little-endian bytes, for example 26 becomes 0x1A 0 0 0.
std::string le32(std::uint32_t v) {
    return std::string{char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24 & 0xff)};
}
// The size field is passed separately from the body, so the walk can be tested against sizes that
// do not match the bytes.
std::string chunk(const std::string& id, std::uint32_t size_field, const std::string& body) {
    return id + le32(size_field) + body;
}
// A 12-byte header whose length field is 0xFFFFFFFF, as in a piped stream where the length cannot
// be known in advance.
const std::string riff = "RIFF" + le32(0xFFFFFFFF) + "WAVE";
const std::string fmt = chunk("fmt ", 16, std::string(16, '\1'));
// Two little-endian 16-bit samples: 0x0001 is 1 and 0x8000 is -32768.
const std::string two_samples = std::string("\x01\x00\x00\x80", 4);  // 1 and -32768

TEST(WavChunks, Walk) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::size_t> offset;
    };
    // The expected offsets follow from the chunk sizes. In the first case: 12 (header) + 24 (fmt)
    // + 34 (LIST, 8 + 26) + 8 (data header) = 78. An odd size is skipped without padding: 12 + 11
    // + 8 = 31. A data header that ends the stream still counts, giving offset 20, equal to the
    // size.
    const std::vector<Case> cases = {
        {"ffmpeg's piped layout", riff + fmt + chunk("LIST", 26, std::string(26, 'x')) + chunk("data", 0xFFFFFFFF, two_samples),
         12 + 24 + 34 + 8},
        {"odd chunk skipped by 8 + size", riff + chunk("odd ", 3, "abc") + chunk("data", 4, two_samples), 12 + 11 + 8},
        {"data first", riff + chunk("data", 2, two_samples), 20},
        {"no data", riff + fmt, std::nullopt},
        {"shorter than 20 bytes", riff + "data", std::nullopt},
        {"huge size runs off the end", riff + chunk("LIST", 0xFFFFFFFF, "") + chunk("data", 4, two_samples), std::nullopt},
        {"data header at the very end", riff + chunk("data", 0, ""), 20},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wav_data_offset(c.bytes), c.offset) << c.name;
    }
}

TEST(WavChunks, SamplesRunToTheEndWhateverTheSize) {
    // The data size field says 2, but samples are read to the end of the stream anyway. The fifth
    // byte has no partner and is dropped. The values are 1/32768 and -32768/32768 = -1.
    const std::string bytes = riff + chunk("data", 2, two_samples + "\x05");  // odd last byte dropped
    EXPECT_THAT(wav_samples(bytes, 20), ElementsAre(1.0f / 32768.0f, -1.0f));
    // An offset at the end of the stream gives no samples.
    EXPECT_THAT(wav_samples(bytes, bytes.size()), ElementsAre());
}

TEST(FloatFiles, LittleEndianWithTrailingBytesIgnored) {
    TempDir dir;
    const std::string path = dir.path("x.f32");
    // 00 00 80 3f is 1.0f and 00 00 00 c0 is -2.0f; the two trailing bytes do not make a whole
    // float and are ignored.
    std::ofstream(path, std::ios::binary) << std::string("\x00\x00\x80\x3f\x00\x00\x00\xc0\x01\x02", 10);
    EXPECT_THAT(*read_f32_file(path), ElementsAre(1.0f, -2.0f));
    EXPECT_EQ(read_f32_file(dir.path("none.f32")), std::nullopt);
    // A folder cannot be read as a float file, so it gives no value, the same as a missing file.
    EXPECT_EQ(read_f32_file(dir.path()), std::nullopt);  // a folder
}

TEST(Rows, KeysAndSustainPedalOnly) {
    HearResult r;
    // Only the -64 event becomes a pedal row, while -67 is dropped. Keys 21 and 108, at both ends,
    // are kept. Velocity 0 comes out as 1 in the note rows.
    events_to_rows({{0.5, 1.0, -64, 30, true, true},
                    {1.0, 2.0, 60, 0, true, true},
                    {1.5, 2.5, -67, 90, true, true},
                    {2.0, 3.0, 108, 127, true, true},
                    {2.5, 3.5, 21, 64, true, true}},
                   r);
    EXPECT_THAT(r.pedals, ElementsAre(0.5, 1.0));
    EXPECT_THAT(r.notes, ElementsAre(1.0, 2.0, 60, 1, 2.0, 3.0, 108, 127, 2.5, 3.5, 21, 64));
}

// The path with a space stays a single argument.
TEST(FfmpegCommand, SixteenArguments) {
    EXPECT_THAT(ffmpeg_arguments("a b.mp4"),
                ElementsAre("-hide_banner", "-loglevel", "error", "-nostdin", "-i", "a b.mp4", "-vn", "-ac", "1", "-ar",
                            "44100", "-c:a", "pcm_s16le", "-f", "wav", "pipe:1"));
}

// The checks accept any minor of at least 17 under major 1, compared as a number (so 170 passes),
// and any higher major. A missing patch number is also accepted. They reject an empty string, text
// that is not a number, and a missing minor.
TEST(RuntimeVersion, MajorAndMinorFrom117) {
    for (const char* v : {"1.17.0", "1.17.3", "1.31.1", "1.170.0", "2.0.0", "1.17"}) {
        EXPECT_TRUE(onnx_version_accepted(v)) << v;
    }
    for (const char* v : {"1.16.3", "0.17.0", "0.99", "", "x.y.z", "1", "1.", "1.x", ".17"}) {
        EXPECT_FALSE(onnx_version_accepted(v)) << v;
    }
}

// Networks that hear nothing (every score negative) and fail at their third window.
class FailingNetworks : public HearingNetworks {
public:
    int runs = 0;
    // The third call fails. Every other call returns scores of -1 and zeroed context.
    std::optional<std::string> run_net(std::vector<float>&, NetOutputs& out) override {
        if (++runs == 3) return "third window refused";
        auto s = std::make_shared<std::vector<float>>(s_values, -1.0f);
        auto ctx = std::make_shared<std::vector<float>>(ctx_values, 0.0f);
        out.s = s->data();
        out.s_len = s->size();
        out.ctx = ctx->data();
        out.ctx_len = ctx->size();
        // `hold` keeps both vectors alive after return, because `out.s` and `out.ctx` point into
        // them.
        out.hold = std::make_shared<std::pair<decltype(s), decltype(ctx)>>(s, ctx);
        return std::nullopt;
    }
    // With every score negative this should never run. If it did, its error would replace the
    // expected one.
    HeadsOutput run_heads(std::vector<float>&, std::size_t) override { return {"no interval was expected", {}, {}}; }
};

// Six windows; the third fails: its error comes back unchanged and the progress stays at
// the last finished window.
TEST(WindowLoop, AFailingWindowKeepsTheProgressOfTheWindowsBefore) {
    HearingModel model;
    model.windows.assign(window_table_values, 0.0f);
    model.mel = make_sparse_mel(std::vector<float>(mel_matrix_values, 0.0f));
    auto networks = std::make_unique<FailingNetworks>();
    // The reference is taken before the move, so the calls can still be counted once the model
    // owns the networks.
    FailingNetworks& counted = *networks;
    model.networks = std::move(networks);
    // 30 s at 44100 Hz gives six windows.
    const std::vector<float> samples(30 * 44100, 0.0f);
    const std::size_t windows = window_count(samples.size());
    ASSERT_EQ(windows, 6u);
    ProgressSlot progress;
    const Transcription t = transcribe(model, samples, progress);
    EXPECT_EQ(counted.runs, 3);
    EXPECT_EQ(t.error, "third window refused");
    EXPECT_TRUE(t.events.empty());
    // Two windows finished out of six, so progress stays at 2/6.
    EXPECT_EQ(progress.load(), 2.0 / static_cast<double>(windows));
}

}  // namespace
