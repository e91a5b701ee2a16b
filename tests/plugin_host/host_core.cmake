# Host objects, bundles, instrument lifecycle and block processing, through the real
# dynamic loader with the test instrument and Debian's zam-plugins bundles.
tarsel_test(plugin_host_core_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/host_objects_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bundle_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/instrument_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
  LIBS tarsel_host_core)
add_dependencies(plugin_host_core_test tarsel_test_instrument)
target_include_directories(plugin_host_core_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/plugins/instrument)
target_compile_definitions(plugin_host_core_test PRIVATE
  TARSEL_TEST_INSTRUMENT_BUNDLE="${TARSEL_TEST_INSTRUMENT_BUNDLE}")
