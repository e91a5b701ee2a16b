# The chunk walk of WAV streams that FFmpeg writes to a pipe (listening job, video sync).
tarsel_core_library(tarsel_wav_stream ${CMAKE_CURRENT_LIST_DIR}/wav_stream.cpp)
