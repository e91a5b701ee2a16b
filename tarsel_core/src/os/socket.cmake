# Loopback TCP; its connections are byte streams of the process seam.
if(WIN32)
  tarsel_core_library(tarsel_os_socket ${CMAKE_CURRENT_LIST_DIR}/windows/socket.cpp)
  target_link_libraries(tarsel_os_socket PUBLIC tarsel_os_process PRIVATE ws2_32)
else()
  tarsel_core_library(tarsel_os_socket ${CMAKE_CURRENT_LIST_DIR}/posix/socket.cpp)
  target_link_libraries(tarsel_os_socket PUBLIC tarsel_os_process)
endif()
