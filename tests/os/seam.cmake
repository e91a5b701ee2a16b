# The process, socket and library seams against real children, connections and libraries.
tarsel_test(os_process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp ${CMAKE_CURRENT_LIST_DIR}/streams_test.cpp
  LIBS tarsel_os_process)
tarsel_test(os_socket_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/socket_test.cpp LIBS tarsel_os_socket)
tarsel_test(os_library_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/library_test.cpp LIBS tarsel_os_library)
target_compile_definitions(os_library_test PRIVATE TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
