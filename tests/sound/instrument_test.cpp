/*
 * Tests sample_frame on owned and mapped 16-bit data, where values scale by 1/32768 and indexes
 * past the data read as silence, and map_file on empty, missing and directory paths.
 */
#include "sound/instrument.h"

#include "sound/fixtures.h"

#include <gtest/gtest.h>

namespace tarsel {
namespace {

using testing::TempDir;

TEST(SampleFrame, OwnedMonoAndStereo) {
    // Fields are data, channels, frames and rate; a mono frame gives the same value on both sides,
    // so -32768 reads as exactly -1 and 32767 as just under 1.
    SoundSample mono{std::vector<std::int16_t>{100, -32768, 32767}, 1, 3, 44100};
    EXPECT_EQ(sample_frame(mono, 0), std::make_pair(100 / 32768.0f, 100 / 32768.0f));
    EXPECT_EQ(sample_frame(mono, 1), std::make_pair(-1.0f, -1.0f));
    EXPECT_EQ(sample_frame(mono, 2), std::make_pair(32767 / 32768.0f, 32767 / 32768.0f));
    EXPECT_EQ(sample_frame(mono, 3), std::make_pair(0.0f, 0.0f));

    SoundSample stereo{std::vector<std::int16_t>{1, 2, -3, -4}, 2, 2, 44100};
    EXPECT_EQ(sample_frame(stereo, 1), std::make_pair(-3 / 32768.0f, -4 / 32768.0f));
    EXPECT_EQ(sample_frame(stereo, 2), std::make_pair(0.0f, 0.0f));
    // A list shorter than its frame count reads 0 past its end.
    SoundSample short_list{std::vector<std::int16_t>{7}, 2, 1, 44100};
    EXPECT_EQ(sample_frame(short_list, 0), std::make_pair(7 / 32768.0f, 0.0f));
}

TEST(SampleFrame, MappedSampleReadsSilencePastTheFile) {
    TempDir dir;
    // One byte of padding, then two whole samples and half of a third.
    testing::write_file(dir.path("s.raw"), {0xAA, 0x00, 0x80, 0xFF, 0x7F, 0x12});
    std::string error;
    FileBytes file = map_file(dir.path("s.raw"), error);
    ASSERT_TRUE(file);
    // MappedSamples holds the map and a byte offset, here 1 to skip the padding; frame 2 would
    // need a byte past the file, so it and every frame up to the declared 10 read 0.
    SoundSample s{MappedSamples{file, 1}, 1, 10, 44100};
    EXPECT_EQ(sample_frame(s, 0).first, -1.0f);
    EXPECT_EQ(sample_frame(s, 1).first, 32767 / 32768.0f);
    EXPECT_EQ(sample_frame(s, 2).first, 0.0f);
    EXPECT_EQ(sample_frame(s, 9).first, 0.0f);
    SoundSample past{MappedSamples{file, 100}, 1, 10, 44100};
    EXPECT_EQ(sample_frame(past, 0).first, 0.0f);
}

TEST(MapFile, EmptyFileAndMissingFile) {
    TempDir dir;
    testing::write_file(dir.path("empty"), {});
    std::string error;
    FileBytes empty = map_file(dir.path("empty"), error);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 0u);
    EXPECT_EQ(error, "");
    EXPECT_FALSE(map_file(dir.path("missing"), error));
    EXPECT_EQ(error, "open");
    // Cleared so that the next check proves the directory failure sets "open" itself.
    error.clear();
    EXPECT_FALSE(map_file(dir.path(), error));
    EXPECT_EQ(error, "open");
}

}  // namespace
}  // namespace tarsel
