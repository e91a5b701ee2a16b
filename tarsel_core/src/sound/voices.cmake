# The voice engine, offline render, the SoundSet class bodies and their engine classes. Uses
# tarsel_sound (and what it uses); as with tarsel_sound, those are linked by whoever links
# this library.
tarsel_core_library(tarsel_sound_voices
  ${CMAKE_CURRENT_LIST_DIR}/voices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sound_set.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sound_set_class.cpp)
target_link_libraries(tarsel_sound_voices PUBLIC tarsel_engine tarsel_os_pages)
