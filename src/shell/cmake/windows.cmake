# The shell's Windows pieces (included from src/shell/CMakeLists.txt in the
# mingw-w64 build): the message loop and tray, the program's resources, and
# their tests under wine.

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
  agent_test(tray_win_test
    SOURCES tray_win_test.cc ui_thread_win_test.cc
    LIBS qelto_shell_win qelto_shell_wintesting nlohmann_json::nlohmann_json
    LABELS display
    TIMEOUT 180)
  target_compile_definitions(tray_win_test PRIVATE QELTO_SHELL_ICONS_DIR="${SHELL_ICONS}")

  # The resources read back from an executable that carries them.
  agent_test(resources_win_test
    SOURCES resources_win_test.cc
    LIBS qelto_shell_resources version
    LABELS shell
    TIMEOUT 60)
endif()
