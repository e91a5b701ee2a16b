// The file seam over real files, with folder and file names outside ASCII, and the memory
// that real-time threads fill.
#include "os/files.h"
#include "os/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace tarsel::os {
namespace {

using test_support::TempDir;

// Copies the mapped bytes into a string so the contents compare with EXPECT_EQ; an empty map gives
// "".
std::string bytes_of(const FileMap& map) { return {reinterpret_cast<const char*>(map.data()), map.size()}; }

TEST(Files, WriteInStepsAndInPlaceThenReadBack) {
    TempDir dir;
    const std::string folder = dir.path("Flügel é");
    std::filesystem::create_directories(test_support::fs_path(folder + "/音色"));
    const std::string path = folder + "/音色/Stück ä.bin";

    auto out = OutFile::create(path);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->write_all("0123456789", 10));
    // A write at an offset leaves the end where it was: the next step appends.
    ASSERT_TRUE(out->write_at(2, "ab", 2));
    ASSERT_TRUE(out->write_all("XYZ", 3));
    EXPECT_EQ(out->written(), 13u);
    ASSERT_TRUE(out->close());
    // Close succeeds only once; a second call reports false.
    EXPECT_FALSE(out->close());

    const auto map = FileMap::open(path);
    ASSERT_TRUE(map);
    EXPECT_EQ(bytes_of(*map), "01ab456789XYZ");

    // Updating in place changes bytes and keeps the length.
    auto update = OutFile::update(path);
    ASSERT_TRUE(update);
    ASSERT_TRUE(update->write_at(11, "yz", 2));
    ASSERT_TRUE(update->close());
    // Offsets 11 and 12 are overwritten in place and the length stays 13; the map opened earlier
    // still reports 13 bytes.
    EXPECT_EQ(test_support::read_all(path), "01ab456789Xyz");
    EXPECT_EQ(map->size(), 13u);

    auto in = InFile::open(path);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->size(), 13);
    char buffer[32] = {};
    // The origins number as in fseek: 0 is the start, 1 is the current position, 2 is the end.
    // Here -3 from the end of 13 bytes gives 10, and later 2 from the start plus 1 from the
    // current position gives 3, where "b456" begins.
    ASSERT_TRUE(in->seek(-3, 2));
    EXPECT_EQ(in->tell(), 10);
    // Asking for 32 bytes at offset 10 returns only the 3 that are left, and failed() stays false
    // after this short read.
    EXPECT_EQ(in->read(buffer, sizeof buffer), 3u);
    EXPECT_EQ(std::string(buffer, 3), "Xyz");
    ASSERT_TRUE(in->seek(2, 0));
    ASSERT_TRUE(in->seek(1, 1));
    EXPECT_EQ(in->read(buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "b456");
    EXPECT_FALSE(in->failed());

    EXPECT_EQ(path_kind(path), PathKind::file);
    EXPECT_EQ(path_kind(folder), PathKind::folder);
    EXPECT_EQ(path_kind(folder + "/none"), PathKind::missing);
    EXPECT_EQ(regular_file_size(path), 13u);
    EXPECT_EQ(regular_file_size(folder), std::nullopt);
    EXPECT_EQ(regular_file_size(folder + "/none"), std::nullopt);
}

TEST(Files, RenameReplacesAndRemoveRemovesOnce) {
    TempDir dir;
    const std::string from = dir.file("ton é.part", "new");
    const std::string to = dir.file("ton é.wav", "old and longer");
    // The rename replaces the existing longer target completely. A second rename fails because the
    // source is gone, and a remove succeeds only while the file exists.
    ASSERT_TRUE(rename_file(from, to));
    EXPECT_EQ(test_support::read_all(to), "new");
    EXPECT_EQ(path_kind(from), PathKind::missing);
    EXPECT_FALSE(rename_file(from, to));
    EXPECT_TRUE(remove_file(to));
    EXPECT_FALSE(remove_file(to));
    EXPECT_EQ(path_kind(to), PathKind::missing);
}

TEST(Files, WhatCannotBeOpened) {
    TempDir dir;
    // An empty file still maps, with size 0; a missing path and a folder do not map.
    const std::string empty = dir.file("empty", "");
    const auto map = FileMap::open(empty);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->size(), 0u);
    EXPECT_FALSE(FileMap::open(dir.path("none")));
    std::filesystem::create_directories(test_support::fs_path(dir.path("folder")));
    EXPECT_FALSE(FileMap::open(dir.path("folder")));
    EXPECT_FALSE(InFile::open(dir.path("none")));
    EXPECT_FALSE(OutFile::update(dir.path("none")));
    EXPECT_EQ(path_kind(dir.path("none")), PathKind::missing);
    std::string error;
    // Creating a file in a folder that does not exist fails and fills in the error text, so create
    // makes no parent folders.
    EXPECT_FALSE(OutFile::create(dir.path("no folder/x.wav"), &error));
    EXPECT_FALSE(error.empty());
}

TEST(Files, ListingAndFindingInAnyCase) {
    TempDir dir;
    std::filesystem::create_directories(test_support::fs_path(dir.path("Proben ü/Lang")));
    dir.file("Proben ü/Lang/C4 é.wav", "x");
    dir.file("Proben ü/声.ogg", "y");

    // Lists only the entry names, without "." or "..", in no fixed order, hence the sort; a file
    // or a missing path gives nullopt.
    auto names = list_folder(dir.path("Proben ü"));
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"Lang", "声.ogg"}));
    EXPECT_EQ(list_folder(dir.path("Proben ü/声.ogg")), std::nullopt);
    EXPECT_EQ(list_folder(dir.path("none")), std::nullopt);

    FolderListings listings;
    const std::string base = dir.path("");
    struct Case {
        const char* relative;
        bool found;
    };
    // The lookup ignores the case of folder and file names, extensions included, and reads a
    // doubled separator as one; one FolderListings object is shared by all the lookups.
    for (const Case& c : {Case{"Proben ü/Lang/C4 é.wav", true}, Case{"proben ü/LANG//c4 é.WAV", true},
                          Case{"Proben ü/声.OGG", true}, Case{"Proben ü/Lang/D4.wav", false}}) {
        SCOPED_TRACE(c.relative);
        const std::string got = find_any_case(base, c.relative, listings);
        if (c.found) {
            EXPECT_EQ(path_kind(got), PathKind::file);
        } else {
            // With no match the result is `base` joined with the relative path as given, a path
            // that does not exist.
            EXPECT_EQ(got, join_path(base, c.relative));
        }
    }
}

TEST(Files, PathParts) {
    struct Case {
        const char* path;
        const char* parent;
    };
    // The parent of a bare name or of an empty path is "."; a file at the root keeps "/" as its
    // parent.
    std::vector<Case> cases = {{"a/b/c.sfz", "a/b"}, {"c.sfz", "."}, {"/c.sfz", "/"}, {"", "."}};
#ifdef _WIN32
    // Drive roots keep their separator; backslashes separate too.
    cases.insert(cases.end(), {{"C:/c.sfz", "C:/"}, {"C:/a/c.sfz", "C:/a"}, {"a\\b\\c.sfz", "a\\b"}});
#endif
    for (const Case& c : cases) EXPECT_EQ(parent_folder(c.path), c.parent) << c.path;
    // Adds one separator unless the first part already ends in one, and returns the second part
    // alone when the first part is empty.
    EXPECT_EQ(join_path("a", "b"), "a/b");
    EXPECT_EQ(join_path("a/", "b"), "a/b");
    EXPECT_EQ(join_path("", "b"), "b");
    EXPECT_GE(processor_count(), 1u);
}

TEST(Memory, BackedMemoryIsZeroedAndWritable) {
    // 4 MiB plus 123 bytes is not a whole number of pages, so the partial last page is checked as
    // well.
    const std::size_t bytes = (4u << 20) + 123;
    auto* memory = static_cast<unsigned char*>(map_backed(bytes));
    ASSERT_NE(memory, nullptr);
    EXPECT_TRUE(std::all_of(memory, memory + bytes, [](unsigned char b) { return b == 0; }));
    std::memset(memory, 0x5A, bytes);
    EXPECT_EQ(memory[bytes - 1], 0x5A);
    // Unmapping takes the same size that was mapped.
    unmap_backed(memory, bytes);
}

}  // namespace
}  // namespace tarsel::os
