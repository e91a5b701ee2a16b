# MidiIn and MidiOut as plain C++ over the MIDI-device seam. The other core libraries are
# named with the feature tarsel_core links them with, as CMake refuses one item with two.
tarsel_core_library(tarsel_midi
  ${CMAKE_CURRENT_LIST_DIR}/midi_in.cpp
  ${CMAKE_CURRENT_LIST_DIR}/midi_out.cpp
  ${CMAKE_CURRENT_LIST_DIR}/midi_schedule.cpp)
target_link_libraries(tarsel_midi PUBLIC
  "$<LINK_LIBRARY:WHOLE_ARCHIVE,tarsel_os_midi,tarsel_clock,tarsel_engine>")
