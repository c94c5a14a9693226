# The Windows program (cross build with mingw-w64, tests under wine), included
# from src/shell/CMakeLists.txt. The page is served on 127.0.0.1 by the page
# server and shown in a browser window of its own (browser_window_win.*).

# A test with windows: like agent_test, but run (and listed) under Xvfb, which
# its emulator starts around wine.
function(shell_display_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT AGENT_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  agent_warnings(${name})
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
               xvfb-run -a -s "-screen 0 1280x1024x24" ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh
               --prefix ${CMAKE_BINARY_DIR}/wine)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 600
                       PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS display)
endfunction()

add_library(qelto_shell_browserwindow STATIC browser_window_win.cc)
target_link_libraries(qelto_shell_browserwindow PUBLIC qelto_util PRIVATE shell32 user32 advapi32)
agent_warnings(qelto_shell_browserwindow)

if(AGENT_BUILD_TESTS)
  # Stands in for msedge.exe and for the default browser.
  add_executable(fake_browser testing/fake_browser_win.cc)
  target_link_options(fake_browser PRIVATE -municode)
  target_link_libraries(fake_browser PRIVATE ws2_32 shell32 user32)
  agent_warnings(fake_browser)

  shell_display_test(browser_window_test
    SOURCES browser_window_win_test.cc
    LIBS qelto_shell_browserwindow
    TIMEOUT 300)
  add_dependencies(browser_window_test fake_browser)
endif()
