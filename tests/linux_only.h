// Cases that run Linux programs (FFmpeg, sox, python3, shell scripts): Wine runs only Windows
// programs, so the Windows build skips them, saying why.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#define TARSEL_LINUX_ONLY(why) GTEST_SKIP() << (why) << ": Linux programs, not run under Windows"
#else
#define TARSEL_LINUX_ONLY(why) static_cast<void>(0)
#endif
