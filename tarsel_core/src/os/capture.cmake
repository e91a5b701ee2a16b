# The audio-capture seam; on Linux realised on ALSA (which PulseAudio and PipeWire also serve),
# on Windows on WASAPI in shared mode.
if(WIN32)
  tarsel_core_library(tarsel_os_capture
    ${CMAKE_CURRENT_LIST_DIR}/capture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/windows/capture_wasapi.cpp)
  target_link_libraries(tarsel_os_capture PUBLIC tarsel_os_windows PRIVATE ole32 uuid)
else()
  pkg_check_modules(TARSEL_ALSA REQUIRED IMPORTED_TARGET alsa)
  tarsel_core_library(tarsel_os_capture
    ${CMAKE_CURRENT_LIST_DIR}/capture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/capture_alsa.cpp)
  target_link_libraries(tarsel_os_capture PRIVATE PkgConfig::TARSEL_ALSA)
endif()
