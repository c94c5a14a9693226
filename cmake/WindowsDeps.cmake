# Dependencies of the Windows cross build (cmake/mingw-w64.cmake): everything
# from Debian's mingw-w64 packages, libssh from scripts/build-libssh-mingw.sh,
# GoogleTest built from its Debian source. Defines the same target names the
# Linux build gets from find_package.

# nlohmann-json is header-only; its CMake package would put the host's
# /usr/include (glibc headers) on the cross compiler's path, so give the build
# a folder that holds only the nlohmann/ headers.
find_path(AGENT_NLOHMANN_INCLUDE nlohmann/json.hpp PATHS /usr/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(agent_json_dir ${CMAKE_BINARY_DIR}/deps/json-include)
file(COPY ${AGENT_NLOHMANN_INCLUDE}/nlohmann DESTINATION ${agent_json_dir})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${agent_json_dir})

# libgcrypt and libgpg-error, static.
find_library(AGENT_GCRYPT_LIB NAMES libgcrypt.a REQUIRED)
find_library(AGENT_GPG_ERROR_LIB NAMES libgpg-error.a REQUIRED)
find_path(AGENT_GCRYPT_INCLUDE gcrypt.h REQUIRED)
add_library(Agent::gcrypt INTERFACE IMPORTED)
target_include_directories(Agent::gcrypt SYSTEM INTERFACE ${AGENT_GCRYPT_INCLUDE})
target_link_libraries(Agent::gcrypt INTERFACE ${AGENT_GCRYPT_LIB} ${AGENT_GPG_ERROR_LIB} ws2_32)

# libssh, static on libgcrypt: its folder comes from scripts/build-libssh-mingw.sh.
set(AGENT_MINGW_LIBSSH "" CACHE PATH "Install prefix of the mingw-w64 libssh build")
if(AGENT_MINGW_LIBSSH AND EXISTS ${AGENT_MINGW_LIBSSH}/lib/libssh.a)
  find_library(AGENT_ZLIB NAMES libz.a REQUIRED)
  add_library(Agent::libssh INTERFACE IMPORTED)
  target_include_directories(Agent::libssh SYSTEM INTERFACE ${AGENT_MINGW_LIBSSH}/include)
  target_compile_definitions(Agent::libssh INTERFACE LIBSSH_STATIC)
  # The static libssh.pc lists none of these.
  target_link_libraries(Agent::libssh INTERFACE ${AGENT_MINGW_LIBSSH}/lib/libssh.a Agent::gcrypt
                        ${AGENT_ZLIB} ws2_32 iphlpapi)
endif()

# GoogleTest from Debian's source package, built for the target.
if(AGENT_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  # It defines GTest::gtest and GTest::gtest_main itself.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/deps/googletest EXCLUDE_FROM_ALL)
endif()

# Windows programs of this build run under wine through a wrapper that keeps
# the wine prefix in the build tree (scripts/wine-run.sh).
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh --prefix
      ${CMAKE_BINARY_DIR}/wine)
endif()
