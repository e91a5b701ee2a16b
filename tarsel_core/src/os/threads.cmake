if(WIN32)
  tarsel_core_library(tarsel_os_threads ${CMAKE_CURRENT_LIST_DIR}/detached_count.cpp ${CMAKE_CURRENT_LIST_DIR}/windows/threads.cpp
    ${CMAKE_CURRENT_LIST_DIR}/windows/address_wait.cpp)
  # WaitOnAddress and WakeByAddressAll
  target_link_libraries(tarsel_os_threads PUBLIC synchronization)
else()
  tarsel_core_library(tarsel_os_threads ${CMAKE_CURRENT_LIST_DIR}/detached_count.cpp ${CMAKE_CURRENT_LIST_DIR}/posix/threads.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/address_wait.cpp)
endif()
