# libssh for the Linux builds: Debian's source package with the project's
# patches, static, from scripts/build-libssh.sh (which scripts/install-deps.sh
# runs); it links it into the checkout at .cache/linux/libssh. Defines
# Agent::libssh, the one libssh target of the tree.
#
# -DAGENT_SYSTEM_LIBSSH=ON takes the system's shared libssh (libssh-dev)
# instead; it works, but downloads cost about twice the CPU (see
# scripts/libssh-patches/).
option(AGENT_SYSTEM_LIBSSH "Link the system's libssh instead of the patched static build" OFF)
set(AGENT_LIBSSH_PREFIX "${CMAKE_SOURCE_DIR}/.cache/linux/libssh" CACHE PATH
    "Install prefix of the libssh build of scripts/build-libssh.sh")

# scripts/build-libssh.sh builds only the installed libssh-dev's own version;
# when it could not (no source for it on the mirror) there is no build and the
# system's library is taken, with a warning.
if(NOT AGENT_SYSTEM_LIBSSH AND NOT EXISTS "${AGENT_LIBSSH_PREFIX}/lib/libssh.a")
  message(WARNING "No patched libssh build at ${AGENT_LIBSSH_PREFIX} (scripts/build-libssh.sh makes it "
                  "when the mirror has the installed libssh-dev's source): linking the system's libssh")
  set(_agent_libssh_fallback ON)
endif()
if(AGENT_SYSTEM_LIBSSH OR _agent_libssh_fallback)
  pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh>=0.10)
  message(STATUS "libssh: the system's ${LIBSSH_VERSION} (shared)")
  add_library(Agent::libssh INTERFACE IMPORTED)
  target_link_libraries(Agent::libssh INTERFACE PkgConfig::LIBSSH)
  return()
endif()
file(READ "${AGENT_LIBSSH_PREFIX}/VERSION" _agent_libssh_version)
string(STRIP "${_agent_libssh_version}" _agent_libssh_version)
message(STATUS "libssh: ${_agent_libssh_version} with the project's patches, static (${AGENT_LIBSSH_PREFIX})")
add_library(Agent::libssh INTERFACE IMPORTED)
target_include_directories(Agent::libssh SYSTEM INTERFACE "${AGENT_LIBSSH_PREFIX}/include")
target_compile_definitions(Agent::libssh INTERFACE LIBSSH_STATIC)
# What the static library needs; its libssh.pc lists none of it.
target_link_libraries(Agent::libssh INTERFACE "${AGENT_LIBSSH_PREFIX}/lib/libssh.a" OpenSSL::Crypto
                      Threads::Threads)
