# MidiIn and MidiOut over the MIDI-device seam, and their engine classes.
tarsel_core_library(tarsel_midi
  ${CMAKE_CURRENT_LIST_DIR}/midi_in.cpp
  ${CMAKE_CURRENT_LIST_DIR}/midi_out.cpp
  ${CMAKE_CURRENT_LIST_DIR}/midi_schedule.cpp
  ${CMAKE_CURRENT_LIST_DIR}/midi_in_class.cpp
  ${CMAKE_CURRENT_LIST_DIR}/midi_out_class.cpp)
target_link_libraries(tarsel_midi PUBLIC tarsel_os_midi tarsel_os_threads tarsel_clock tarsel_engine)
