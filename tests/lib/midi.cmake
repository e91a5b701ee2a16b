tarsel_test(midi_in_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/midi_in_test.cpp ${CMAKE_CURRENT_LIST_DIR}/midi_fake.cpp LIBS tarsel_midi tarsel_os_threads tarsel_os_midi tarsel_clock tarsel_engine)
tarsel_test(midi_out_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/midi_out_test.cpp ${CMAKE_CURRENT_LIST_DIR}/midi_fake.cpp LIBS tarsel_midi tarsel_os_threads tarsel_os_midi tarsel_clock tarsel_engine)
tarsel_test(midi_jack_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/midi_jack_test.cpp ${CMAKE_CURRENT_LIST_DIR}/midi_jack.cpp
  LIBS tarsel_midi tarsel_os_threads tarsel_os_midi tarsel_clock tarsel_engine LABELS jack)
tarsel_fuzzer(midi_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/midi_fuzz.cpp LIBS tarsel_midi tarsel_os_threads tarsel_os_midi tarsel_clock tarsel_engine
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/midi_fuzz_seeds)
tarsel_test(midi_classes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/midi_classes_test.cpp LIBS tarsel_stand_in)
