// Numbers in FFmpeg command lines, the host's job file and the host's printed texts are
// written and read the same whatever the process's locale: a host application or a plug-in
// may set one with a decimal comma, and FFmpeg would then read "-ss 2,500" as a bad time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <stdexcept>
#include <string>
#include <vector>

#include "camera/camera_commands.h"
#include "instrument.h"
#include "keyboard/picture.h"
#include "plugins/host_runs.h"
#include "render_input.h"
#include "video/ffmpeg_command.h"

// glibc's newlocale (under std::locale(name)) never frees the list it builds from LOCPATH with
// argz_add_sep: that is the C library's, not a leak of ours. The pattern matches a part of the
// frame's name, which reads "__argz_add_sep" or "argz_add_sep" (the exported alias) depending on
// the symbolizer at hand and on whether libc's debug symbols are installed; the frames under it
// are not named reliably (libc keeps no frame pointers).
#ifdef __SANITIZE_ADDRESS__
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:argz_add_sep\n";
}
#endif

using namespace tarsel;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

// The process's C and C++ locales set to one with a decimal comma for the length of a case.
// On Linux the ctest set-up generates de_DE.UTF-8 into the build folder (LOCPATH names it)
// from Debian's locales package, which scripts/install-deps installs.
class DecimalComma : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de-DE", "German_Germany.1252"}) {
            if (std::setlocale(LC_ALL, name) == nullptr) continue;
            if (std::string(std::localeconv()->decimal_point) != ",") continue;
            try {
                std::locale::global(std::locale(name));
            } catch (const std::runtime_error&) {
                // This C++ library knows no locale by that name; the C locale is set.
            }
            return;
        }
        std::setlocale(LC_ALL, "C");
        GTEST_SKIP() << "no locale with a decimal comma can be set: de_DE.UTF-8 is generated from Debian's "
                        "locales package (scripts/install-deps installs it)";
    }
    void TearDown() override {
        std::locale::global(std::locale::classic());
        std::setlocale(LC_ALL, "C");
    }
};

TEST_F(DecimalComma, CommandLinesWriteAPoint) {
    ASSERT_EQ(std::to_string(0.5), "0,500000") << "the locale is not in effect";

    EXPECT_THAT(keyboard::grab_arguments("keys.mkv", 2.5, 0), Contains("2.500"));

    CaptureRequest capture;
    capture.dev = "keys.mkv";
    capture.codec = "file";
    capture.fps = 30;
    capture.show_fps = 7.5;
    EXPECT_THAT(capture_args(capture, "-fps_mode", 4000, 4001), Contains(HasSubstr("fps=7.5,")));
    EXPECT_THAT(record_args(29.97, 4002, "take.mkv"), Contains("29.97"));

    DecoderCommand decoder;
    decoder.fps = 29.97;
    decoder.start = 0.25;
    decoder.t0 = 2.5;
    const std::vector<std::string> decode = decoder_arguments(decoder);
    EXPECT_THAT(decode, Contains("1.7500"));
    EXPECT_THAT(decode, Contains(HasSubstr("fps=29.97:start_time=2.750000:")));

    // The host program's printed render time and level figures.
    EXPECT_EQ(host::fixed_decimals(12.25, 1), "12.2");
    EXPECT_EQ(host::fixed_decimals(0.03125, 4), "0.0312");
}

TEST_F(DecimalComma, JobFileReadsBackWhatWasWritten) {
    const std::string text = plugins::job_text("00112233445566778899AABBCCDDEEFF", {1, 2, 3},
                                               {0.25, 1.5, 2.75, 60, 0.5}, {0.125, 1.75}, 2.5, 3.75, 44100.5);
    EXPECT_THAT(text, HasSubstr("\"from\":2.5"));
    EXPECT_THAT(text, HasSubstr("[0.25,1.5,2.75,60.0,0.5]"));
    const std::optional<host::JobFile> job = host::read_job_file(text);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->from, 2.5);
    EXPECT_EQ(job->length, 3.75);
    EXPECT_EQ(job->rate, 44100.5);
    ASSERT_EQ(job->notes.size(), 1u);
    EXPECT_EQ(job->notes[0].start, 0.25);
    EXPECT_EQ(job->notes[0].key_up, 1.5);
    EXPECT_EQ(job->notes[0].velocity, 0.5);
    ASSERT_EQ(job->pedals.size(), 1u);
    EXPECT_EQ(job->pedals[0], std::pair(0.125, 1.75));
}

}  // namespace
