# The MIDI-device seam; on Linux realised on RtMidi (ALSA sequencer or JACK), on Windows on
# WinMM directly.
if(WIN32)
  tarsel_core_library(tarsel_os_midi
    ${CMAKE_CURRENT_LIST_DIR}/midi.cpp
    ${CMAKE_CURRENT_LIST_DIR}/windows/midi_winmm.cpp)
  target_link_libraries(tarsel_os_midi PUBLIC tarsel_os_windows PRIVATE winmm)
else()
  pkg_check_modules(RTMIDI REQUIRED IMPORTED_TARGET rtmidi)
  tarsel_core_library(tarsel_os_midi
    ${CMAKE_CURRENT_LIST_DIR}/midi.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/midi_rtmidi.cpp)
  target_link_libraries(tarsel_os_midi PRIVATE PkgConfig::RTMIDI)
endif()
