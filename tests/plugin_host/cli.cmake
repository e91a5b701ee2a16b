# The host program's command line and serve units, and the program itself run as a child.
tarsel_test(plugin_host_cli_units_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_units_test.cpp LIBS tarsel_plugin_host_cli)

tarsel_test(plugin_host_program_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_test.cpp ${CMAKE_CURRENT_LIST_DIR}/serve_test.cpp
  LIBS tarsel_plugin_host_cli tarsel_os_process)
# The bridge tests' fake host serves as a long-running child a plug-in may start.
add_dependencies(plugin_host_program_test tarsel-plugin-host tarsel_test_instrument tarsel_fake_host)
target_include_directories(plugin_host_program_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/plugins/instrument)
target_compile_definitions(plugin_host_program_test PRIVATE
  TARSEL_PLUGIN_HOST_PROGRAM="$<TARGET_FILE:tarsel-plugin-host>"
  TARSEL_TEST_INSTRUMENT_BUNDLE="${TARSEL_TEST_INSTRUMENT_BUNDLE}"
  TARSEL_FAKE_HOST="$<TARGET_FILE:tarsel_fake_host>")

# The editor window under a private X server (Xvfb): on Windows Wine draws the program's
# window through it, so the test runs beside one (with-xvfb) and looks for the window itself.
if(WIN32)
tarsel_test(plugin_host_editor_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/editor_win_test.cpp
  LIBS tarsel_plugin_host_cli tarsel_os_process user32)
add_dependencies(plugin_host_editor_test tarsel-plugin-host tarsel_test_instrument)
target_include_directories(plugin_host_editor_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/plugins/instrument)
target_compile_definitions(plugin_host_editor_test PRIVATE
  TARSEL_PLUGIN_HOST_PROGRAM="$<TARGET_FILE:tarsel-plugin-host>"
  TARSEL_TEST_INSTRUMENT_BUNDLE="${TARSEL_TEST_INSTRUMENT_BUNDLE}")
set_target_properties(plugin_host_editor_test PROPERTIES
  CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/with-xvfb;${CMAKE_CROSSCOMPILING_EMULATOR}")
else()
find_package(X11 REQUIRED)
tarsel_test(plugin_host_editor_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/editor_test.cpp
  LIBS tarsel_plugin_host_cli tarsel_os_process X11::X11)
add_dependencies(plugin_host_editor_test tarsel-plugin-host tarsel_test_instrument)
target_include_directories(plugin_host_editor_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/plugins/instrument)
target_compile_definitions(plugin_host_editor_test PRIVATE
  TARSEL_PLUGIN_HOST_PROGRAM="$<TARGET_FILE:tarsel-plugin-host>"
  TARSEL_TEST_INSTRUMENT_BUNDLE="${TARSEL_TEST_INSTRUMENT_BUNDLE}")
endif()
