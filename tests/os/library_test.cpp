// Loading a real system library at run time.
#include "os/library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace tarsel::os;
using ::testing::HasSubstr;

namespace {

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

}  // namespace
