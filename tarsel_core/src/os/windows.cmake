# Helpers shared by the Windows realisations: UTF-8 and UTF-16 conversion, the system's
# error texts, handle ownership.
if(WIN32)
  tarsel_core_library(tarsel_os_windows ${CMAKE_CURRENT_LIST_DIR}/windows/win.cpp)
endif()
