# Loopback TCP; its connections are byte streams of the process seam.
tarsel_core_library(tarsel_os_socket ${CMAKE_CURRENT_LIST_DIR}/posix/socket.cpp)
target_link_libraries(tarsel_os_socket PUBLIC tarsel_os_process)
