# Shared libraries loaded at run time.
if(WIN32)
  tarsel_core_library(tarsel_os_library ${CMAKE_CURRENT_LIST_DIR}/windows/library.cpp)
  target_link_libraries(tarsel_os_library PUBLIC tarsel_os_windows)
else()
  tarsel_core_library(tarsel_os_library ${CMAKE_CURRENT_LIST_DIR}/posix/library.cpp)
  target_link_libraries(tarsel_os_library PUBLIC ${CMAKE_DL_LIBS})
endif()
