# Shared libraries loaded at run time.
tarsel_core_library(tarsel_os_library ${CMAKE_CURRENT_LIST_DIR}/posix/library.cpp)
target_link_libraries(tarsel_os_library PUBLIC ${CMAKE_DL_LIBS})
