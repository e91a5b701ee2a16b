tarsel_test(files_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_test.cpp LIBS tarsel_os_files tarsel_os_memory)
