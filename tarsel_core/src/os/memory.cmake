# Memory mapped with its pages in place, for buffers that real-time threads fill.
if(WIN32)
  tarsel_core_library(tarsel_os_memory ${CMAKE_CURRENT_LIST_DIR}/windows/memory.cpp)
else()
  tarsel_core_library(tarsel_os_memory ${CMAKE_CURRENT_LIST_DIR}/posix/memory.cpp)
endif()
