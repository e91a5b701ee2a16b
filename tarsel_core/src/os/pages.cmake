# Large zeroed memory in large pages where the system offers them, for offline buffers.
if(WIN32)
  tarsel_core_library(tarsel_os_pages ${CMAKE_CURRENT_LIST_DIR}/windows/pages.cpp)
else()
  tarsel_core_library(tarsel_os_pages ${CMAKE_CURRENT_LIST_DIR}/posix/pages.cpp)
endif()
