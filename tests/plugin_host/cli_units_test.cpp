// The pure units of the host program's command line and serve protocol: Base64, JSON
// reading and writing, the WAV header, the notes and job files, the packet payloads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "base64.h"
#include "env_variable.h"
#include "json_text.h"
#include "render_input.h"
#include "serve_protocol.h"
#include "wav_file.h"

namespace tarsel::host {
namespace {

// This copies the characters' bytes unchanged, so the Base64 and protocol readers can be fed plain
// text.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, RoundTripAndCanonicalOnly) {
    for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
        const auto b = bytes(s);
        EXPECT_EQ(base64_decode(base64_encode(b)), b) << s;
    }
    EXPECT_EQ(base64_encode(bytes("abcd")), "YWJjZA==");
    EXPECT_EQ(base64_encode(bytes("\xfb\xff")), "+/8=");
    // Only canonical text decodes. Rejected are missing or extra padding, "=" before the end, a
    // space, and "YWJjZB==", where the last digit leaves nonzero unused bits.
    for (const char* bad : {"YWJjZA", "YWJjZA=", "YW=jZA==", "YWJjZA===", "YWJjZB==", "YWJ jZA==", "====", "YQ=a"})
        EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Json, StrictReadingTypedMembersAndCompactSortedWriting) {
    EXPECT_TRUE(parse_json(" {\"a\":1}\r\n\t"));
    // The parser is strict: it rejects trailing text, trailing commas, comments, invalid UTF-8
    // inside strings, and a number too large for a double.
    for (const char* bad : {"", "abc", "{} x", "{\"a\":1,}", "[1] [2]", "{\"a\":\"\xff\"}", "/*c*/{}", "[1e999]"})
        EXPECT_FALSE(parse_json(bad)) << bad;
    const Json j = *parse_json(R"({"s":"t","n":2.5,"i":-3,"u":7,"b":true,"a":[1]})");
    EXPECT_EQ(json_string(j, "s"), "t");
    EXPECT_FALSE(json_string(j, "n"));
    EXPECT_EQ(json_number(j, "i"), -3.0);
    // json_unsigned refuses negative and fractional numbers, while json_number accepts -3. A key
    // looked up in an array gives nothing rather than failing.
    EXPECT_FALSE(json_unsigned(j, "i"));
    EXPECT_FALSE(json_unsigned(j, "n"));
    EXPECT_EQ(json_unsigned(j, "u"), 7u);
    EXPECT_EQ(json_bool(j, "b"), true);
    EXPECT_TRUE(json_array(j, "a"));
    EXPECT_FALSE(json_number(*parse_json("[1]"), "n"));
    // Output is compact with keys sorted, so "z" written first still comes out after "a". The
    // invalid byte is written as U+FFFD.
    EXPECT_EQ(dump_json(Json{{"z", 1}, {"a", "x\xff"}}), "{\"a\":\"x\xEF\xBF\xBD\",\"z\":1}");
}

TEST(Wav, HeaderFieldsAndTheFrameLimit) {
    // With 3 frames at 8 bytes each, the data is 24 bytes, and the RIFF size is 24 + 36 = 60. The
    // rate 44100.9 is cut to 44100, and the byte rate is 8 × 44100.
    const std::string h = wav_header(3, 44100.9);
    ASSERT_EQ(h.size(), 44u);
    // This reads a 4-byte field at the given offset in host byte order.
    auto u32 = [&](int at) { std::uint32_t v; std::memcpy(&v, h.data() + at, 4); return v; };
    EXPECT_EQ(h.substr(0, 4), "RIFF");
    EXPECT_EQ(u32(4), 8 * 3 + 36u);
    EXPECT_EQ(h.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(24), 44100u);
    EXPECT_EQ(u32(28), 8 * 44100u);
    EXPECT_EQ(u32(40), 24u);
    EXPECT_EQ(u32(4 + 0) - 36, 24u);
    // A negative rate clamps to 0, and a rate too large for 32 bits clamps to all bits set.
    EXPECT_EQ(wav_header(0, -5).substr(24, 4), std::string(4, '\0'));
    EXPECT_EQ(wav_header(0, 1e300).substr(24, 4), std::string(4, '\xff'));
    // This checks the RIFF size field at the largest frame count the writer allows.
    EXPECT_EQ(wav_header(kMaxWavFrames, 48000).substr(4, 4), std::string("\xFC\xFF\xFF\xFF", 4));

    // The process id in the folder name keeps test processes running at the same time out of each
    // other's folders.
    const auto dir = std::filesystem::temp_directory_path() / ("tarsel_wav_" + std::to_string(test_support::this_process_id()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "out.wav").string();
    const std::vector<float> samples = {0.5f, -0.5f, 1.0f, 0.0f};
    // write_wav gives a false value on success and a true one on failure, as this check and the
    // failing write below show.
    ASSERT_FALSE(write_wav(path, samples, 48000));
    std::string file;
    {
        // Closed before the folder goes: Windows removes no open file.
        std::ifstream in(path, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Four floats are 16 bytes, or two frames of 8 bytes each. They follow the 44-byte header
    // exactly as they lie in memory.
    ASSERT_EQ(file.size(), 44u + 16);
    EXPECT_EQ(std::memcmp(file.data() + 44, samples.data(), 16), 0);
    // Only out.wav remains, so any temporary file used while writing has been renamed or removed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temporary left
    // A folder that does not exist fails and leaves nothing.
    EXPECT_TRUE(write_wav((dir / "none" / "x.wav").string(), samples, 48000));
    std::filesystem::remove_all(dir);
}

TEST(RenderInput, FramesAndPitches) {
    // Half a frame rounds away from zero in both directions. Values too large for int64 saturate,
    // and NaN gives frame 0.
    EXPECT_EQ(seconds_to_frame(0.5 / 48000, 48000), 1);
    EXPECT_EQ(seconds_to_frame(-0.5 / 48000, 48000), -1);
    EXPECT_EQ(seconds_to_frame(1e300, 48000), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(seconds_to_frame(-1e300, 48000), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(seconds_to_frame(NAN, 48000), 0);
    // Pitches are cut toward zero (-1.5 gives -1) and clamped to the 16-bit signed range. Velocity
    // clamps to the largest float.
    EXPECT_EQ(pitch_of(60.9), 60);
    EXPECT_EQ(pitch_of(-1.5), -1);
    EXPECT_EQ(pitch_of(1e9), 32767);
    EXPECT_EQ(pitch_of(-1e9), -32768);
    EXPECT_EQ(velocity_of(1e300), std::numeric_limits<float>::max());
}

TEST(RenderInput, NotesFile) {
    // Rows are [start, end, pitch, velocity], and extra columns are ignored. At rate 100, 0.5 s
    // gives frame 50. The short row [2, 3] is skipped, yet the row after it keeps note id 2.
    auto ev = notes_file_events("[[0, 1, 60, 0.8], [2, 3], [0.5, 1, 61.7, 0.25, 9]]", 100);
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].kind, TimedEvent::kNoteOn);
    EXPECT_EQ(ev[0].note_id, 0);
    EXPECT_EQ(ev[1].frame, 50);
    EXPECT_EQ(ev[1].note_id, 2);  // the skipped row keeps its position
    EXPECT_EQ(ev[1].pitch, 61);
    EXPECT_FLOAT_EQ(ev[1].velocity, 0.25f);
    // Equal frames: the offs first, whatever the order of the rows.
    EXPECT_EQ(ev[2].frame, 100);
    EXPECT_EQ(ev[2].kind, TimedEvent::kNoteOff);
    EXPECT_EQ(ev[3].kind, TimedEvent::kNoteOff);
    // One bad row, trailing text, a missing bracket, or a value that is not an array yields no
    // events at all.
    for (const char* none : {"[[0,1,60,1],\"x\"]", "[[0,1,60,\"a\"]]", "[[0,1,60,1]] x", "{}", "[[0,1,60,1]", "\xff"})
        EXPECT_TRUE(notes_file_events(none, 100).empty()) << none;
}

TEST(RenderInput, JobFileAndItsEvents) {
    EXPECT_FALSE(read_job_file("{"));
    // Valid JSON that is not an object still gives a job with every default, including rate 48000.
    const auto defaults = read_job_file("[1, 2]");
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->rate, 48000);
    const auto job = read_job_file(R"({"cid":5,"rate":100,"from":"x","length":-3,"state":"AAE=",
        "notes":[[0,1,2,60,0.5],7,[1,1.5,3,"k",0.5],[0,1]],"pedals":[[0.5,2],[1,2,3],[0.2]]})");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->rate, 100);
    // A "from" that is not a number and a negative length both become 0.
    EXPECT_EQ(job->from, 0);
    EXPECT_EQ(job->length, 0);
    EXPECT_EQ(job->state, (std::vector<std::uint8_t>{0, 1}));
    ASSERT_EQ(job->notes.size(), 2u);
    EXPECT_EQ(job->notes[1].note_id, 2);
    EXPECT_EQ(job->notes[1].key, 0);  // not a number counts as 0
    ASSERT_EQ(job->pedals.size(), 1u);
    // "AA" is not canonical Base64, so no state is set, and the job itself is still read.
    EXPECT_FALSE(read_job_file(R"({"state":"AA"})")->state);
    EXPECT_FALSE(read_job_file(R"({"state":""})")->state);

    // With the pedal, notes end at key-up, so at rate 100 the events are on 0 @0, pedal down @50,
    // off 0 @100, on 2 @100, off 2 @150 and pedal up @200, six in all.
    const auto with_pedal = job_events(*job, true);
    ASSERT_EQ(with_pedal.size(), 6u);
    EXPECT_EQ(with_pedal[0].frame, 0);
    EXPECT_EQ(with_pedal[1].kind, TimedEvent::kPedal);  // down at 50
    EXPECT_TRUE(with_pedal[1].down);
    EXPECT_EQ(with_pedal[2].frame, 100);  // key-up of note 0 and on of note 2, off first
    EXPECT_EQ(with_pedal[2].kind, TimedEvent::kNoteOff);
    EXPECT_EQ(with_pedal[3].kind, TimedEvent::kNoteOn);
    EXPECT_FALSE(with_pedal[5].down);
    // Without the pedal there are no pedal events, and notes end at their sounding end, so note 2
    // stops at 300.
    const auto without = job_events(*job, false);
    ASSERT_EQ(without.size(), 4u);
    EXPECT_EQ(without.back().frame, 300);  // sounding end
    EXPECT_EQ(without.back().note_id, 2);
}

TEST(ServeProtocol, BlockRequests) {
    std::vector<TimedEvent> ev;
    // A payload shorter than the header gives frame count 0.
    EXPECT_EQ(read_block_request(bytes("abc"), ev), 0u);
    // The header is a 4-byte frame count followed by a 4-byte record count, both little-endian.
    std::vector<std::uint8_t> p = {0x10, 0x27, 0, 0, 9, 0, 0, 0};  // 10000 frames, 9 records promised
    append_block_event(p, 600, 0, 60, 0.75f, 7);
    append_block_event(p, 3, 1, 60, 0, 7);
    append_block_event(p, 4, 2, 0, 0, 0);
    append_block_event(p, 5, 7, 0, 0, 0);
    p.resize(p.size() + 15);  // a partial record
    // A frame count above the limit is clamped to kMaxBlockFrames. Nine records are promised, but
    // only the four whole ones are read, and the trailing 15 bytes are ignored.
    EXPECT_EQ(read_block_request(p, ev), kMaxBlockFrames);
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].frame, 600);
    EXPECT_EQ(ev[0].kind, TimedEvent::kNoteOn);
    EXPECT_EQ(ev[0].pitch, 60);
    EXPECT_EQ(ev[0].velocity, 0.75f);
    EXPECT_EQ(ev[0].note_id, 7);
    EXPECT_EQ(ev[1].kind, TimedEvent::kNoteOff);
    EXPECT_TRUE(ev[2].down);
    EXPECT_EQ(ev[3].kind, TimedEvent::kPedal);
    EXPECT_FALSE(ev[3].down);
    p[4] = 1;  // count 1
    // The count now allows one record, and `ev` holds only that one, so each call replaces what
    // the vector held before.
    read_block_request(p, ev);
    EXPECT_EQ(ev.size(), 1u);
}

TEST(ServeProtocol, OpenRequests) {
    // An open request is a JSON payload, and any valid JSON gives a request with defaults filled
    // in for whatever is missing or of the wrong type.
    auto open = [](std::string_view text) { return read_open_request(bytes(text)); };
    EXPECT_FALSE(open("abc"));
    EXPECT_FALSE(open("{} x"));
    const auto all_defaults = open("[1]");
    ASSERT_TRUE(all_defaults);
    EXPECT_EQ(all_defaults->bundle, "");
    EXPECT_EQ(all_defaults->block, 512u);
    struct Case {
        const char* block;
        std::uint64_t want;
    };
    // The block size is clamped to the range 32 to 8192. A negative, fractional or string value
    // falls back to 512.
    for (const Case c : {Case{"5", 32}, Case{"100000", 8192}, Case{"-1", 512}, Case{"256.5", 512}, Case{"256", 256},
                         Case{"\"256\"", 512}}) {
        EXPECT_EQ(open(std::string("{\"block\":") + c.block + "}")->block, c.want) << c.block;
    }
    EXPECT_EQ(open(R"({"rate":44100})")->rate, 44100);
    // An integral double is accepted as a rate, and a string falls back to 48000.
    EXPECT_EQ(open(R"({"rate":44100.0})")->rate, 44100);
    EXPECT_EQ(open(R"({"rate":"fast"})")->rate, 48000);
    const auto full = open(R"({"bundle":"b.vst3","offline":true,"state":"AQID"})");
    EXPECT_EQ(full->bundle, "b.vst3");
    EXPECT_TRUE(full->offline);
    EXPECT_EQ(full->state, (std::vector<std::uint8_t>{1, 2, 3}));
    // "AQI" lacks its padding, so no state is set, and the request is still read.
    EXPECT_FALSE(open(R"({"state":"AQI"})")->state);
    // The message is escaped as a JSON string inside the "error" member.
    EXPECT_EQ(error_reply("x\"y"), R"({"error":"x\"y"})");
}

}  // namespace
}  // namespace tarsel::host
