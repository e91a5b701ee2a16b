# The process, socket and library seams against real children, connections and libraries.
# The process tests start os_test_child (beside them) as their child program; the library
# test on Windows loads os_test_library, a DLL built here.
tarsel_test(os_process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp ${CMAKE_CURRENT_LIST_DIR}/streams_test.cpp
  LIBS tarsel_os_process tarsel_os_library)
tarsel_test(os_socket_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/socket_test.cpp LIBS tarsel_os_socket)
tarsel_test(os_library_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/library_test.cpp LIBS tarsel_os_library)
target_compile_definitions(os_library_test PRIVATE TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
add_executable(os_test_child ${CMAKE_CURRENT_LIST_DIR}/os_test_child.cpp)
target_link_libraries(os_test_child PRIVATE tarsel_os_process Threads::Threads)
if(WIN32)
  target_link_options(os_test_child PRIVATE -municode)
endif()
add_dependencies(os_process_test os_test_child)
if(WIN32)
  add_library(os_test_library SHARED ${CMAKE_CURRENT_LIST_DIR}/os_test_library.cpp)
  set_target_properties(os_test_library PROPERTIES PREFIX "")
  add_dependencies(os_library_test os_test_library)
endif()
