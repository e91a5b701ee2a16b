# Numbers in command lines and job files under a decimal-comma locale.
tarsel_test(number_locale_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/number_locale_test.cpp
  LIBS tarsel_keyboard tarsel_camera tarsel_video tarsel_plugins tarsel_plugin_host_cli tarsel_engine)
find_program(LOCALEDEF localedef)
if(TARGET number_locale_test AND LOCALEDEF AND NOT WIN32)
  # The locale, made from Debian's locales package into the build folder: no system locale
  # needs to be generated, and no root.
  set(locale_dir ${CMAKE_CURRENT_BINARY_DIR}/locale)
  file(MAKE_DIRECTORY ${locale_dir})
  add_test(NAME number_locale_setup COMMAND ${LOCALEDEF} -i de_DE -f UTF-8 ${locale_dir}/de_DE.UTF-8)
  set_tests_properties(number_locale_setup PROPERTIES FIXTURES_SETUP decimal_comma_locale)
  set_tests_properties(number_locale_test PROPERTIES FIXTURES_REQUIRED decimal_comma_locale
    ENVIRONMENT "LOCPATH=${locale_dir}")
endif()
