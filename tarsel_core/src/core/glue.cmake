# Entry and stage hook of the library (the class glue itself is in src/engine).
tarsel_core_library(tarsel_glue ${CMAKE_CURRENT_LIST_DIR}/entry.cpp)
target_link_libraries(tarsel_glue PUBLIC tarsel_engine tarsel_os_threads)
