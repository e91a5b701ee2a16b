tarsel_core_library(tarsel_text ${CMAKE_CURRENT_LIST_DIR}/text.cpp)
