# MidiIn and MidiOut as plain C++ over the MIDI-device seam. It needs tarsel_os_midi,
# tarsel_clock and tarsel_engine; tarsel_core links every core library whole, so the link
# is not repeated here (a second whole copy would define everything twice). Programs
# outside tarsel_core list them.
tarsel_core_library(tarsel_midi
  ${CMAKE_CURRENT_LIST_DIR}/midi_in.cpp
  ${CMAKE_CURRENT_LIST_DIR}/midi_out.cpp
  ${CMAKE_CURRENT_LIST_DIR}/midi_schedule.cpp)
