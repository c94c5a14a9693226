# The Windows program (cross build with mingw-w64, tests under wine), included
# from src/shell/CMakeLists.txt. The page is served on 127.0.0.1 by the page
# server and shown in a browser window of its own (browser_window_win.*).

# A test with windows: like agent_test, but run (and listed) under Xvfb, which
# its emulator starts around wine.
# Tests that look for the stand-in browser's window by its class share a lock,
# so that they never see each other's.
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
                       PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS display
                                  RESOURCE_LOCK qelto_browser_window)
endfunction()

set(SHELL_ICONS ${CMAKE_CURRENT_SOURCE_DIR}/icons)
set(SHELL_GEN ${CMAKE_CURRENT_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${SHELL_GEN})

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

option(AGENT_BUILD_FRONTEND "Build the front end with npm when its sources change" ON)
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
