# The listening job on Windows, run under Wine: the official Windows ONNX Runtime DLL of each
# tested version, and a stand-in FFmpeg (Windows has none here) that replays the job's WAV
# stream, made with the test's model folder by the real FFmpeg and Python on the build
# machine. The set-up tests are plain commands, so they run natively, not under Wine.
set(TARSEL_ORT_CACHE ${CMAKE_SOURCE_DIR}/build/onnxruntime CACHE PATH "Cache of fetched ONNX Runtime libraries")
# Only 1.17.3: under Wine 8 the 1.31 runtime hangs now and then in CreateEnv or at the process's
# exit (it loads WinHTTP and its proxy look-up there, and Wine reports a slim lock released by
# a thread that does not hold it); it runs on Linux.
set(hear_windows_runtime_versions 1.17.3)
set(hear_windows_fixtures ${CMAKE_CURRENT_BINARY_DIR}/windows-fixtures)

add_executable(fake_ffmpeg_wav fake_ffmpeg_wav.cpp)
target_link_options(fake_ffmpeg_wav PRIVATE -municode)

add_executable(hear_windows_test hearing_windows_test.cpp)
target_include_directories(hear_windows_test PRIVATE ${TARSEL_CORE_SRC} ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(hear_windows_test PRIVATE tarsel_hear GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
# Wine's drive Z: is the root of the build machine's file system.
target_compile_definitions(hear_windows_test PRIVATE TARSEL_HEAR_WINDOWS_FIXTURES="Z:${hear_windows_fixtures}"
  TARSEL_FAKE_FFMPEG="Z:$<TARGET_FILE:fake_ffmpeg_wav>")
add_dependencies(hear_windows_test fake_ffmpeg_wav)

add_test(NAME hear_windows_fixtures
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/make_windows_fixtures.sh ${hear_windows_fixtures})
set_tests_properties(hear_windows_fixtures PROPERTIES FIXTURES_SETUP hear_windows_files)
foreach(version IN LISTS hear_windows_runtime_versions)
  add_test(NAME hear_fetch_onnxruntime_windows_${version}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-onnxruntime ${version} ${TARSEL_ORT_CACHE} windows)
  set_tests_properties(hear_fetch_onnxruntime_windows_${version} PROPERTIES
    FIXTURES_SETUP onnxruntime_windows_${version})
  add_test(NAME hear_windows_test_${version} COMMAND hear_windows_test)
  set_tests_properties(hear_windows_test_${version} PROPERTIES
    FIXTURES_REQUIRED "hear_windows_files;onnxruntime_windows_${version}"
    ENVIRONMENT "TARSEL_ORT_LIB=Z:${TARSEL_ORT_CACHE}/${version}/onnxruntime.dll")
endforeach()
