#!/usr/bin/env bash
# Runs a test command beside the native test services (the development relay,
# a private sshd and an echo service; src/testing/test_services_main.cc): the
# emulator of the tests that need them (cmake/Warnings.cmake,
# agent_hosted_test). Listing a test program's cases needs no services.
#
#   scripts/with-test-services.sh SERVICES COMMAND [ARGS...]
#
# SERVICES is the qelto-test-services program; the Windows build takes the
# debug build's (cache variable AGENT_TEST_SERVICES).
set -euo pipefail
services="$1"
shift
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then exec "$@"; fi
done
if [ ! -x "$services" ]; then
  cat >&2 <<MSG
with-test-services: $services is missing.
These tests need qelto-test-services, a native program of the Linux debug build
that starts the relay, sshd and echo services they talk to. Build it first:
  cmake --preset debug && cmake --build --preset debug --target qelto-test-services
(scripts/test.sh builds the debug preset before the Windows one), or point the
cache variable AGENT_TEST_SERVICES at one.
MSG
  exit 1
fi
exec "$services" "$@"
