tarsel_test(midi_in_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/midi_in_test.cpp ${CMAKE_CURRENT_LIST_DIR}/midi_fake.cpp LIBS tarsel_midi)
tarsel_test(midi_out_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/midi_out_test.cpp ${CMAKE_CURRENT_LIST_DIR}/midi_fake.cpp LIBS tarsel_midi)
tarsel_test(midi_jack_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/midi_jack_test.cpp ${CMAKE_CURRENT_LIST_DIR}/midi_jack.cpp
  LIBS tarsel_midi LABELS jack)
