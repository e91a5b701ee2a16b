tarsel_core_library(tarsel_os_files ${CMAKE_CURRENT_LIST_DIR}/posix/files.cpp)
