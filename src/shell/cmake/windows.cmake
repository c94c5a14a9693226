# The shell's Windows pieces (included from src/shell/CMakeLists.txt in the
# mingw-w64 build): the message loop and tray, the program's resources, the
# page served on 127.0.0.1 and shown in a browser window of its own
# (browser_window_win.*, main_window_win.cc), and their tests under wine.

set(SHELL_GEN ${CMAKE_CURRENT_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${SHELL_GEN})

# Tests with windows: like agent_test with the label display (wine's session
# has its Xvfb, scripts/wine-run.sh), run one at a time: the browser window's
# tests look for the stand-in browser's window by its class and start the
# program, whose single-instance lock is per user, and windows that take the
# focus close the tray test's open popup menu.
function(shell_display_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT AGENT_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  agent_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 600
                       PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS display
                                  RESOURCE_LOCK qelto_browser_window)
endfunction()

# --- Message loop and tray -----------------------------------------------------

add_library(qelto_shell_win STATIC ui_thread_win.cc tray_win.cc)
target_link_libraries(qelto_shell_win PUBLIC qelto_shell_tray qelto_util PRIVATE user32 shell32)
agent_warnings(qelto_shell_win)

# --- Resources -------------------------------------------------------------------

# qelto_shell_resources: an object library with the icon group, the manifest
# and the version block. Link it into the program's executable:
#   target_link_libraries(qeltodesktop PRIVATE qelto_shell_resources)
enable_language(RC)
set(QELTO_APP_ICO ${SHELL_ICONS}/windows/app.ico)
set(QELTO_VERSION_QUAD ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
set(QELTO_VERSION_COMMAS
    ${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0)
set(QELTO_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/win/qeltodesktop.manifest)
configure_file(win/qeltodesktop.manifest ${QELTO_MANIFEST} @ONLY)
configure_file(win/qeltodesktop.rc.in ${CMAKE_CURRENT_BINARY_DIR}/win/qeltodesktop.rc @ONLY)
add_library(qelto_shell_resources OBJECT ${CMAKE_CURRENT_BINARY_DIR}/win/qeltodesktop.rc)
# windres reads the icon and the manifest itself: rebuild when they change.
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/win/qeltodesktop.rc PROPERTIES
  OBJECT_DEPENDS "${QELTO_APP_ICO};${QELTO_MANIFEST}")

# --- Files laid into the program -----------------------------------------------

# tools/embed_assets.cc runs at build time, so it is built for the build
# machine with its own compiler (standard C++ only), not for Windows.
find_program(AGENT_HOST_CXX NAMES c++ g++ clang++ REQUIRED)
set(host_embed ${CMAKE_CURRENT_BINARY_DIR}/host/qelto_embed_assets)
add_custom_command(
  OUTPUT ${host_embed}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/host
  COMMAND ${AGENT_HOST_CXX} -std=c++20 -O1 -o ${host_embed}
          ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_assets.cc
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_assets.cc
  COMMENT "Building the asset embedder for the build machine"
  VERBATIM)

set(FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend)
file(GLOB_RECURSE FRONTEND_SOURCES CONFIGURE_DEPENDS ${FRONTEND_DIR}/src/* ${FRONTEND_DIR}/public/*)
file(GLOB FRONTEND_TOP CONFIGURE_DEPENDS
     ${FRONTEND_DIR}/index.html ${FRONTEND_DIR}/package.json ${FRONTEND_DIR}/package-lock.json
     ${FRONTEND_DIR}/vite.config.* ${FRONTEND_DIR}/tsconfig*.json)
list(APPEND FRONTEND_SOURCES ${FRONTEND_TOP})
find_program(NPM_EXECUTABLE npm)
set(frontend_build_cmd)
if(AGENT_BUILD_FRONTEND)
  set(frontend_build_cmd
      COMMAND ${CMAKE_COMMAND} -DFRONTEND_DIR=${FRONTEND_DIR} -DNPM=${NPM_EXECUTABLE}
              -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/build_frontend.cmake)
endif()
add_custom_command(
  OUTPUT ${SHELL_GEN}/page_assets.cc
  ${frontend_build_cmd}
  COMMAND ${host_embed} ${SHELL_GEN}/page_assets.cc PageAssets --dir ${FRONTEND_DIR}/dist
  DEPENDS ${FRONTEND_SOURCES} ${host_embed} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/build_frontend.cmake
  COMMENT "Building the front end and laying frontend/dist into the program"
  USES_TERMINAL
  VERBATIM)
add_custom_command(
  OUTPUT ${SHELL_GEN}/image_assets.cc
  COMMAND ${host_embed} ${SHELL_GEN}/image_assets.cc ImageAssets
          --file app.ico=${SHELL_ICONS}/app.ico --file app.png=${SHELL_ICONS}/app.png
  DEPENDS ${host_embed} ${SHELL_ICONS}/app.ico ${SHELL_ICONS}/app.png
  COMMENT "Laying the application images into the program"
  VERBATIM)
add_library(qelto_shell_assets STATIC assets.cc ${SHELL_GEN}/page_assets.cc
                                      ${SHELL_GEN}/image_assets.cc)
target_link_libraries(qelto_shell_assets PUBLIC qelto_util)
agent_warnings(qelto_shell_assets)

# --- The page's window -------------------------------------------------------

add_library(qelto_shell_browserwindow STATIC browser_window_win.cc)
target_link_libraries(qelto_shell_browserwindow PUBLIC qelto_util PRIVATE shell32 user32 advapi32)
agent_warnings(qelto_shell_browserwindow)

# The page and its bridge over HTTP on 127.0.0.1, as in the browser host.
add_library(qelto_shell_pageserver STATIC page_server.cc)
target_link_libraries(qelto_shell_pageserver
  PUBLIC qelto_shell_bridge qelto_shell_assets qelto_shell_http qelto_crypto)
agent_warnings(qelto_shell_pageserver)

# The window behind main_window.h: the page server, the browser window, the
# single-instance hand-over, the UI thread's loop.
add_library(qelto_shell_window STATIC main_window_win.cc)
target_link_libraries(qelto_shell_window
  PUBLIC qelto_shell_pageserver qelto_shell_browserwindow qelto_shell_instance qelto_shell_win
  PRIVATE shell32 ole32)
agent_warnings(qelto_shell_window)

# --- The program ---------------------------------------------------------------

if(TARGET qelto_shell_app)
  # A GUI program (no console window) with a wide entry point.
  add_executable(qeltodesktop WIN32 main_win.cc program.cc)
  target_link_options(qeltodesktop PRIVATE -municode)
  target_link_libraries(qeltodesktop PRIVATE qelto_shell_app qelto_shell_window qelto_brand
                                            qelto_shell_resources)
  agent_warnings(qeltodesktop)
  install(TARGETS qeltodesktop RUNTIME DESTINATION .)
endif()

# --- Tests (under wine) ------------------------------------------------------------

if(AGENT_BUILD_TESTS)
  add_library(qelto_shell_wintesting STATIC testing/win_process.cc)
  target_link_libraries(qelto_shell_wintesting PUBLIC qelto_util)
  agent_warnings(qelto_shell_wintesting)

  # With the program's resources: its manifest makes the narrow arguments
  # UTF-8, as in the program.
  add_executable(single_instance_probe testing/single_instance_probe.cc)
  target_link_libraries(single_instance_probe PRIVATE qelto_shell_instance qelto_shell_resources)
  agent_warnings(single_instance_probe)

  add_executable(tray_lang_probe testing/tray_lang_probe.cc)
  target_link_libraries(tray_lang_probe PRIVATE qelto_shell_tray)
  agent_warnings(tray_lang_probe)
  # Without LANG, the user's UI language picks the menu's: wine takes it from
  # the locale variables it is started with, so each case is a process of
  # its own started by ctest.
  foreach(case "zh_CN.UTF-8=zh" "en_US.UTF-8=en")
    string(REPLACE "=" ";" parts ${case})
    list(GET parts 0 locale)
    list(GET parts 1 expected)
    add_test(NAME TrayLangWinTest.UiLanguage.${expected} COMMAND tray_lang_probe)
    set_tests_properties(TrayLangWinTest.UiLanguage.${expected} PROPERTIES
      LABELS shell TIMEOUT 60
      ENVIRONMENT_MODIFICATION "LANG=unset:;LC_MESSAGES=unset:;LC_ALL=set:${locale}"
      PASS_REGULAR_EXPRESSION "(^|\n)${expected}[\r\n]")
  endforeach()

  # Single instance (processes), the HTTP server over Winsock, the tray
  # language; no window.
  agent_test(shell_win_test
    SOURCES single_instance_win_test.cc http_server_win_test.cc tray_lang_win_test.cc
    LIBS qelto_shell_instance qelto_shell_http qelto_shell_tray qelto_shell_wintesting
         nlohmann_json::nlohmann_json ws2_32 advapi32
    LABELS shell
    TIMEOUT 180)
  add_dependencies(shell_win_test single_instance_probe)

  # The tray facility and the message loop: windows, so under Xvfb.
  shell_display_test(tray_win_test
    SOURCES tray_win_test.cc ui_thread_win_test.cc
    LIBS qelto_shell_win qelto_shell_wintesting nlohmann_json::nlohmann_json
    TIMEOUT 180)
  target_compile_definitions(tray_win_test PRIVATE QELTO_SHELL_ICONS_DIR="${SHELL_ICONS}")

  # The resources read back from an executable that carries them.
  agent_test(resources_win_test
    SOURCES resources_win_test.cc
    LIBS qelto_shell_resources version
    LABELS shell
    TIMEOUT 60)
  # Stands in for msedge.exe and for the default browser.
  add_executable(fake_browser testing/fake_browser_win.cc)
  target_link_options(fake_browser PRIVATE -municode)
  target_link_libraries(fake_browser PRIVATE ws2_32 shell32 user32)
  agent_warnings(fake_browser)

  # "Start at login": the user's Run key value.
  if(TARGET qelto_shell_app)
    agent_test(autostart_test
      SOURCES autostart_win_test.cc
      LIBS qelto_shell_app shell32
      LABELS shell
      TIMEOUT 60)
  endif()

  # The page server over Winsock: token, cookie, guards, calls and events.
  agent_test(page_server_test
    SOURCES page_server_win_test.cc
    LIBS qelto_shell_pageserver ws2_32
    LABELS shell
    TIMEOUT 120)

  shell_display_test(browser_window_test
    SOURCES browser_window_win_test.cc
    LIBS qelto_shell_browserwindow
    TIMEOUT 300)
  add_dependencies(browser_window_test fake_browser)

  # qeltodesktop.exe itself, with the stand-in browser registered as Edge.
  if(TARGET qeltodesktop)
    shell_display_test(program_test
      SOURCES program_win_test.cc
      LIBS advapi32
      TIMEOUT 300)
    add_dependencies(program_test qeltodesktop fake_browser)
  endif()
endif()
