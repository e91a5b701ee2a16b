# The voice engine, offline render and the SoundSet class bodies. Uses tarsel_sound (and
# what it uses); as with tarsel_sound, those are linked by whoever links this library.
tarsel_core_library(tarsel_sound_voices
  ${CMAKE_CURRENT_LIST_DIR}/voices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sound_set.cpp)
