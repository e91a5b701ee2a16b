# ScoreFile's bodies and the score MIDI writer. The libraries named below are defined
# later in the module order; CMake resolves the names when it generates.
tarsel_core_library(tarsel_score_file score_midi.cpp score_file.cpp)
target_link_libraries(tarsel_score_file PUBLIC
  tarsel_score tarsel_score_from_midi tarsel_score_marks tarsel_music tarsel_engine)
