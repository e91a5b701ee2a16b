// The MJPEG splitter on byte tables, and the constant-rate rule that feeds a recording.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "camera/mjpeg_split.h"
#include "camera/recording.h"

using namespace tarsel;
using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Joins byte tables in order into one buffer, so a case can put garbage before, between or after
// pictures and then cut the whole into reads at any offset.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Copies the half-open range [from, to) of `b`; the case table uses it to cut a picture so that a
// read boundary falls inside a marker, a segment length or the entropy-coded data.
Bytes part(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

// A small well-formed picture: start, a segment whose content holds FF D9, a scan header,
// entropy data with a stuffed byte, a restart marker and a fill byte, end. `tag` tells
// pictures apart.
Bytes picture(std::uint8_t tag) {
    return {0xFF, 0xD8,                                                       // 0: start of image
            0xFF, 0xE0, 0x00, 0x05, tag, 0xFF, 0xD9,                          // 2: APP0, length 5
            0xFF, 0xDA, 0x00, 0x03, 0x01,                                     // 9: start of scan, length 3
            0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3, 0x56, 0xFF, 0xFF, 0x00, 0x78,  // 14: entropy-coded data
            0xFF, 0xD9};                                                      // 25: end of image
}

// One table row: the reads fed in order to a fresh splitter, and for each read the pictures that
// must come out of that very read; the two vectors are indexed together, so `pictures_per_read`
// needs one entry per read, empty where the read finishes nothing.
struct Case {
    const char* name;
    std::vector<Bytes> reads;
    std::vector<std::vector<Bytes>> pictures_per_read;
};

TEST(MjpegSplitter, ByteTable) {
    const Bytes a = picture(0xA1);
    const Bytes b = picture(0xB2);
    // Segment lengths 0 and 1 count as 2: the next marker follows right away.
    const Bytes short_lengths = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x01, 0xFF, 0xD9};
    const Bytes fill_and_bare = {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0x01, 0xFF, 0xD0, 0xFF, 0xD9};
    std::vector<Bytes> one_by_one;
    // Single-byte reads of a picture padded with zeros, so that every boundary inside the picture
    // is also a read boundary.
    for (std::uint8_t byte : cat({{0x00}, a, {0x00, 0x00}})) one_by_one.push_back({byte});
    // A picture comes out only on the read that holds its final byte, so a picture split across
    // reads gives {} for the earlier read. The garbage cases expect exactly `a`: bytes before a
    // start marker, bytes between pictures, and a start followed by bytes that cannot follow it
    // are all dropped without output.
    const std::vector<Case> cases = {
        {"one picture", {a}, {{a}}},
        {"garbage before the start", {cat({{0x00, 0xFF, 0x13, 0xD8, 0xFF}, a})}, {{a}}},
        {"start marker cut by the read", {{0x55, 0xFF}, part(a, 1, a.size())}, {{}, {a}}},
        {"split inside a segment", {part(a, 0, 7), part(a, 7, a.size())}, {{}, {a}}},
        {"split inside a segment length", {part(a, 0, 4), part(a, 4, a.size())}, {{}, {a}}},
        {"split after a stuffed FF", {part(a, 0, 16), part(a, 16, a.size())}, {{}, {a}}},
        {"split between FF and the end marker", {part(a, 0, 26), part(a, 26, a.size())}, {{}, {a}}},
        {"two in one read", {cat({a, b})}, {{a, b}}},
        {"one and a half, then the rest", {cat({a, part(b, 0, 12)}), part(b, 12, b.size())}, {{a}, {b}}},
        {"garbage between pictures", {cat({a, {0x00, 0x11, 0x22}, b})}, {{a, b}}},
        {"out of step: discarded up to the fault", {cat({{0xFF, 0xD8, 0x00, 0x99}, a})}, {{a}}},
        {"segment length 0 or 1", {short_lengths}, {{short_lengths}}},
        {"fill bytes and markers without length", {fill_and_bare}, {{fill_and_bare}}},
        {"no picture at all", {{0x00, 0x01, 0xFF}, {0xD9, 0xFF}}, {{}, {}}},
    };
    // A new splitter for each case keeps one case's held-back bytes out of the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MjpegSplitter splitter;
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            std::vector<Bytes> got;
            splitter.feed(c.reads[i].data(), c.reads[i].size(), got);
            EXPECT_EQ(got, c.pictures_per_read[i]) << "read " << i;
        }
        // Between pictures at most one byte is held back, such as a trailing FF that could begin a
        // marker: "no picture at all" ends in FF.
        EXPECT_LE(splitter.pending(), 1u);
    }
    MjpegSplitter splitter;
    std::vector<Bytes> got;
    // All pictures from the one-byte feeds gather in one `got`, so ElementsAre(a) also checks that
    // the zero padding yields nothing.
    for (const Bytes& byte : one_by_one) splitter.feed(byte.data(), 1, got);
    EXPECT_THAT(got, ElementsAre(a));
}

TEST(MjpegSplitter, APictureThatNeverEndsIsDroppedPastTheBound) {
    constexpr std::size_t bound = 4096;
    const Bytes a = picture(0xA1);
    // Endless entropy-coded data, and endless segments of the largest length.
    Bytes scan = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02};
    // Each data byte is followed by 00, so every FF is a stuffed byte and no marker appears: the
    // scan never ends, and its 60000 bytes pass the bound many times over.
    for (int i = 0; i < 30000; ++i) scan.push_back(static_cast<std::uint8_t>(i % 7 == 0 ? 0xFF : 0x11)), scan.push_back(0);
    Bytes segments = {0xFF, 0xD8};
    // Each segment declares length FFFF, which counts its own two length bytes, so 0xFFFD content
    // bytes follow; there are three such segments and no end marker.
    for (int i = 0; i < 3; ++i) {
        segments.insert(segments.end(), {0xFF, 0xE1, 0xFF, 0xFF});
        segments.resize(segments.size() + 0xFFFD, 0x22);
    }
    for (const Bytes& endless : {scan, segments}) {
        MjpegSplitter splitter(bound);
        std::vector<Bytes> got;
        std::size_t step = 1;
        // Read sizes vary as 1, 8, 57, 400, 803 and so on, staying between 1 and 1999, so the
        // bound is crossed at varied places inside a read.
        for (std::size_t at = 0; at < endless.size(); at += step, step = step * 7 % 1999 + 1) {
            const std::size_t size = std::min(step, endless.size() - at);
            splitter.feed(endless.data() + at, size, got);
            // The pending bytes may exceed the bound by at most the current read, since the bound
            // can only be checked after a read has been taken in.
            ASSERT_LE(splitter.pending(), bound + size);
        }
        // Runaway data past the bound is dropped, never handed out as a cut-off picture.
        EXPECT_THAT(got, ::testing::IsEmpty());
        // The next picture after the dropped bytes comes out whole.
        splitter.feed(a.data(), a.size(), got);
        EXPECT_THAT(got, ElementsAre(a));
        EXPECT_LE(splitter.pending(), 1u);
    }
}

// A recording connection that keeps what it is sent, and can refuse.
class Sink : public os::OutStream {
public:
    // Keeps a borrowed pointer to the caller's vector, which must outlive the sink; with `refuse`
    // set every write fails and nothing is kept.
    explicit Sink(std::vector<Bytes>* writes, bool refuse = false) : writes_(writes), refuse_(refuse) {}
    // Each accepted call adds one entry, so the number of entries counts the frames sent.
    bool write_all(const void* data, std::size_t size) override {
        if (refuse_) return false;
        const auto* p = static_cast<const std::uint8_t*>(data);
        writes_->emplace_back(p, p + size);
        return true;
    }
    void close_write() override {}

private:
    std::vector<Bytes>* writes_;
    bool refuse_;
};

// The slot is the time since `first_frame_at` times `frame_rate`, rounded: 0.31 s × 10 = 3.1 gives
// slot 3, and 0.36 s gives 3.6, which is slot 4. A gap is filled with repeats of the last written
// picture, and a picture whose slot is already written or already passed is dropped.
TEST(ConstantRate, RepeatsAndDrops) {
    const Bytes a = {1}, b = {2}, c = {3}, d = {4};
    std::vector<Bytes> writes;
    Recorder r;
    r.frame_rate = 10;
    r.recording_conn = std::make_unique<Sink>(&writes);
    hand_pictures(r, {a}, 100.0);        // slot 0
    hand_pictures(r, {b}, 100.31);       // slot 3: two repeats of a first
    hand_pictures(r, {c, d}, 100.36);    // slot 4 for both: c written, d dropped
    hand_pictures(r, {a}, 100.34);       // slot 3 < 5 written: dropped
    EXPECT_THAT(writes, ElementsAre(a, a, a, b, c));
    EXPECT_EQ(r.first_frame_at, 100.0);
    EXPECT_EQ(r.frames_written, 5u);
    EXPECT_EQ(r.dup_count, 2u);
    EXPECT_EQ(r.drop_count, 2u);
    // `last_jpeg` holds `c`, the last picture written, not the dropped `d` or the late `a`.
    EXPECT_EQ(r.last_jpeg, c);
}

// At 15 fps the 30 pictures of two seconds land on every second slot, 0 to 58, so 29 repeats fill
// the gaps. At 60 fps two pictures share most slots, so of 120 pictures 59 are dropped.
TEST(ConstantRate, HalfAndDoubleRateCameras) {
    struct Case {
        double camera_fps;
        std::uint64_t dups, drops;
    };
    for (const Case& c : {Case{15, 29, 0}, Case{60, 0, 59}}) {
        std::vector<Bytes> writes;
        Recorder r;
        r.frame_rate = 30;
        r.recording_conn = std::make_unique<Sink>(&writes);
        for (int i = 0; i < 2 * static_cast<int>(c.camera_fps); ++i) hand_pictures(r, {{7}}, i / c.camera_fps);
        EXPECT_EQ(r.dup_count, c.dups) << c.camera_fps;
        EXPECT_EQ(r.drop_count, c.drops) << c.camera_fps;
        // Every counted frame reached the sink as one write, repeats included.
        EXPECT_EQ(writes.size(), r.frames_written);
    }
}

// Even with a refusing sink, slot 0, the repeat in slot 1 and the picture in slot 2 count as 3
// frames written, although the sink received none of them.
TEST(ConstantRate, AFailedWriteStopsSendingButCountingGoesOn) {
    std::vector<Bytes> writes;
    Recorder r;
    r.frame_rate = 10;
    r.recording_conn = std::make_unique<Sink>(&writes, true);
    hand_pictures(r, {{1}}, 0.0);
    hand_pictures(r, {{2}}, 0.2);
    EXPECT_TRUE(r.write_failed);
    EXPECT_EQ(r.frames_written, 3u);
    EXPECT_EQ(r.dup_count, 1u);
    EXPECT_THAT(writes, ::testing::IsEmpty());

    // Without a connection the repeats of a huge gap are counted at once.
    Recorder far;
    // A one-second gap at 1e300 fps spans more slots than a uint64 can count, so the counts stop
    // at its largest value. The repeats are counted without being produced one at a time;
    // otherwise the call would not finish.
    far.frame_rate = 1e300;
    hand_pictures(far, {{1}}, 0.0);
    hand_pictures(far, {{2}}, 1.0);
    EXPECT_EQ(far.frames_written, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(far.dup_count, std::numeric_limits<std::uint64_t>::max() - 1);
}

}  // namespace
