tarsel_core_library(tarsel_os_threads ${CMAKE_CURRENT_LIST_DIR}/posix/threads.cpp)
