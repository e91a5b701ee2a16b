set(voices_libs tarsel_sound_voices tarsel_sound tarsel_os_files)
tarsel_test(sound_voices_test
  SOURCES voices/voices_test.cpp voices/render_test.cpp voices/sound_set_test.cpp voices/golden_test.cpp
  LIBS ${voices_libs})
# Renders with the FluidSynth program (Linux) as a peer.
if(NOT WIN32)
  tarsel_test(sound_voices_peer_test
    SOURCES voices/peer_test.cpp
    LIBS ${voices_libs})
endif()
tarsel_fuzzer(fuzz_voices SOURCE voices/fuzz_voices.cpp LIBS ${voices_libs}
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/voices/fuzz_seeds)
# The engine classes, through the built library in the stand-in engine.
tarsel_test(sound_set_classes_test
  SOURCES voices/sound_set_classes_test.cpp
  LIBS tarsel_stand_in)
