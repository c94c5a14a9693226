# agent_warnings(<target>): the project's warning set, as target options.
function(agent_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wcast-align -Wunused -Woverloaded-virtual)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
  if(AGENT_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# agent_test(<name> SOURCES ... LIBS ... [LABELS ...] [EMULATOR ...]): one GoogleTest binary,
# registered with CTest; EMULATOR is the command line its cases run under.
function(agent_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;EMULATOR" ${ARGN})
  if(NOT AGENT_BUILD_TESTS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  agent_warnings(${name})
  if(T_EMULATOR)
    # Read by gtest_discover_tests below, for the listing and every case.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${T_EMULATOR}")
  endif()
  set(labels ${T_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  # Under wine (Windows build) the first listing may also make the wine prefix.
  set(discovery_timeout 60)
  if(CMAKE_CROSSCOMPILING)
    set(discovery_timeout 600)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT ${discovery_timeout}
                       PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}")
endfunction()

# agent_hosted_test(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s]): a
# GoogleTest binary whose cases talk to the native test services; each case
# runs under qelto-test-services (scripts/with-test-services.sh), under wine
# too in the Windows build. Where that program is: AGENT_TEST_SERVICES.
function(agent_hosted_test name)
  if(NOT AGENT_BUILD_TESTS)
    return()
  endif()
  set(launcher ${PROJECT_SOURCE_DIR}/scripts/with-test-services.sh ${AGENT_TEST_SERVICES})
  if(CMAKE_CROSSCOMPILING)
    list(APPEND launcher ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
  agent_test(${name} ${ARGN} EMULATOR ${launcher})
  if(NOT CMAKE_CROSSCOMPILING)
    add_dependencies(${name} qelto-test-services)
  endif()
endfunction()
