// Where the process tests find their child program, os_test_child, built beside them.
#pragma once

#include <string>

#include "os/library.h"

namespace tarsel::test {

inline std::string test_child() {
#ifdef _WIN32
    return os::program_folder() + "\\os_test_child.exe";
#else
    return os::program_folder() + "/os_test_child";
#endif
}

}  // namespace tarsel::test
