# Child processes and the byte streams and line reader shared with the socket seam.
if(WIN32)
  tarsel_core_library(tarsel_os_process
    ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
    ${CMAKE_CURRENT_LIST_DIR}/streams.cpp
    ${CMAKE_CURRENT_LIST_DIR}/run_collect_clock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/windows/process.cpp)
  target_link_libraries(tarsel_os_process PUBLIC tarsel_text tarsel_os_windows tarsel_os_threads)
else()
  tarsel_core_library(tarsel_os_process
    ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
    ${CMAKE_CURRENT_LIST_DIR}/streams.cpp
    ${CMAKE_CURRENT_LIST_DIR}/run_collect_clock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/fd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/clone_exec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/spawner.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/process.cpp)
  target_link_libraries(tarsel_os_process PUBLIC tarsel_text tarsel_os_threads)
  # The child runs this file's code on memory it shares with us: no sanitizer state is touched.
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/posix/clone_exec.cpp PROPERTIES COMPILE_OPTIONS -fno-sanitize=all)
endif()
