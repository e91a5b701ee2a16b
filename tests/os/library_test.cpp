// Loading a real library at run time: the system's libm on Linux, a DLL built beside this
// test on Windows (also from a folder whose name is beyond ASCII).
#include "os/library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#ifdef _WIN32
#include "os/windows/win.h"
#endif

using namespace tarsel::os;
using ::testing::HasSubstr;

namespace {

#ifdef _WIN32
std::string utf8(const std::filesystem::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

void expect_adds(const Library& library) {
    auto add = reinterpret_cast<int (*)(int, int)>(library.symbol("tarsel_test_add"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(2, 3), 5);
    EXPECT_EQ(library.symbol("tarsel_no_such_symbol"), nullptr);
}

TEST(Library, OpensABuiltLibraryAndLooksSymbolsUp) {
    const std::string dll = program_folder() + "\\os_test_library.dll";
    std::string error;
    auto library = Library::open(dll, &error);
    ASSERT_TRUE(library) << error;
    expect_adds(*library);

    // Forward slashes and a folder name beyond ASCII (UTF-8 in, UTF-16 to the loader).
    const auto folder = std::filesystem::temp_directory_path() / std::filesystem::u8path("tarsel lib \xC3\xA9\xE9\x9F\xB3");
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(std::filesystem::u8path(dll), folder / "copied.dll");
    {
        std::string path = utf8(folder / "copied.dll");
        for (char& c : path) {
            if (c == '\\') c = '/';
        }
        auto copied = Library::open(path, &error);
        ASSERT_TRUE(copied) << error;
        expect_adds(*copied);
    }
    std::filesystem::remove_all(folder);
}

TEST(Library, MissingOrInvalidFileGivesTheSystemText) {
    std::string error;
    EXPECT_FALSE(Library::open(program_folder() + "\\tarsel_missing.dll", &error));
    EXPECT_EQ(error, win::error_text(ERROR_MOD_NOT_FOUND) + " (os error 126)");

    // The thread's error mode is set only for the load, and is as it was after it.
    DWORD before = 0;
    ASSERT_TRUE(SetThreadErrorMode(SEM_NOOPENFILEERRORBOX, &before));
    const auto bad = std::filesystem::temp_directory_path() / "tarsel_not_a_library.dll";
    std::ofstream(bad) << "not a library";
    error.clear();
    EXPECT_FALSE(Library::open(utf8(bad), &error));
    EXPECT_THAT(error, HasSubstr("(os error "));
    std::filesystem::remove(bad);
    EXPECT_EQ(GetThreadErrorMode(), static_cast<DWORD>(SEM_NOOPENFILEERRORBOX));
    SetThreadErrorMode(before, nullptr);
}

TEST(Library, ProgramFolderIsThisTestsFolder) {
    const std::string folder = program_folder();
    std::string expected = TEST_BINARY_DIR;
    for (char& c : expected) {
        if (c == '/') c = '\\';
    }
    // Built on another system, the folder is known here by its mapped path ("Z:\...").
    EXPECT_THAT(folder, ::testing::EndsWith(expected));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(folder + "\\os_library_test.exe")));
}
#else
TEST(Library, OpensARealLibraryAndLooksSymbolsUp) {
    std::string error;
    auto libm = Library::open("libm.so.6", &error);
    ASSERT_TRUE(libm) << error;
    auto cosine = reinterpret_cast<double (*)(double)>(libm->symbol("cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(libm->symbol("tarsel_no_such_symbol"), nullptr);
}

TEST(Library, MissingOrInvalidFileGivesTheSystemText) {
    std::string error;
    EXPECT_FALSE(Library::open("/nonexistent/libtarsel_missing.so", &error));
    EXPECT_THAT(error, HasSubstr("libtarsel_missing.so"));
    EXPECT_THAT(error, HasSubstr("No such file"));
    error.clear();
    EXPECT_FALSE(Library::open("/etc/hostname", &error));
    EXPECT_FALSE(error.empty());
}

TEST(Library, ProgramFolderIsThisTestsFolder) { EXPECT_EQ(program_folder(), TEST_BINARY_DIR); }
#endif

}  // namespace
