# The units of the command line, the serve session and the editor window, and the program.
# The editor's window is an X11 window on Linux and a Win32 window on Windows.
if(WIN32)
  set(host_window src/win32_window.cpp)
else()
  set(host_window src/x11_window.cpp)
endif()
add_library(tarsel_plugin_host_cli STATIC
  src/base64.cpp src/json_text.cpp src/wav_file.cpp src/render_input.cpp src/private_out.cpp
  src/serve_protocol.cpp src/serve.cpp src/commands.cpp ${host_window} src/editor.cpp)
target_include_directories(tarsel_plugin_host_cli PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
find_package(nlohmann_json REQUIRED)
target_link_libraries(tarsel_plugin_host_cli PUBLIC tarsel_host_core nlohmann_json::nlohmann_json Threads::Threads)
if(WIN32)
  target_link_libraries(tarsel_plugin_host_cli PRIVATE user32 gdi32)
else()
  find_package(X11 REQUIRED)
  target_link_libraries(tarsel_plugin_host_cli PRIVATE X11::X11)
endif()

add_executable(tarsel-plugin-host src/main.cpp)
target_link_libraries(tarsel-plugin-host PRIVATE tarsel_plugin_host_cli)
if(WIN32)
  # wmain: the command line's words come as UTF-16 and are kept as UTF-8.
  target_link_options(tarsel-plugin-host PRIVATE -municode)
endif()

# Plug-in objects come from modules built against other declarations of the same
# interfaces, so the sanitizer's check of their dynamic types cannot hold for them.
if(TARSEL_SANITIZE OR TARSEL_FUZZ)
  target_compile_options(tarsel_host_core PUBLIC -fno-sanitize=vptr)
endif()
