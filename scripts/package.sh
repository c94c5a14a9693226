#!/usr/bin/env bash
# Builds the Debian package of QeLTO Desktop (CPack) from the release preset.
#
#   scripts/package.sh [-DVAR=value ...]
#       a shipping package; refuses to build unless both relay host keys are
#       set (QELTO_RELAY_HOSTKEY_CN and QELTO_RELAY_HOSTKEY_GLOBAL)
#   scripts/package.sh --test-package [-DVAR=value ...]
#       a test package: version <version>~test, built also without host keys
#       (it then accepts no relay)
#
# -D settings go to the CMake cache of the release build and stay there for
# later runs, e.g.
#   scripts/package.sh -DQELTO_RELAY_HOSTKEY_CN="ssh-ed25519 AAAA..." \
#                      -DQELTO_RELAY_HOSTKEY_GLOBAL="ssh-ed25519 AAAA..."
# (see README.md, "Build settings"). The last line printed is the package's
# path, in the build folder.
#
#   SKIP_DEPS=1 scripts/package.sh ...   skip scripts/install-deps.sh
#   BUILD_DIR=dir scripts/package.sh ... build there instead of build/release
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

usage() { sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; }

test_package=OFF
cmake_args=()
for arg in "$@"; do
  case "$arg" in
    --test-package) test_package=ON ;;
    -h|--help) usage; exit 0 ;;
    -D?*) cmake_args+=("$arg") ;;
    *) echo "package.sh: unknown argument: $arg" >&2; usage >&2; exit 2 ;;
  esac
done

if [ "${SKIP_DEPS:-0}" != "1" ]; then
  scripts/install-deps.sh
fi

build="$(realpath -m "${BUILD_DIR:-$root/build/release}")"
cmake --preset release -B "$build" -DQELTO_TEST_PACKAGE="$test_package" "${cmake_args[@]}"

# The host keys as the build will lay them into the program.
cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" | head -n 1
}
missing=()
for edition in CN GLOBAL; do
  name="QELTO_RELAY_HOSTKEY_$edition"
  key="$(cache_value "$name")"
  if [ -z "$key" ]; then
    missing+=("$name")
    continue
  fi
  # An OpenSSH public key line that ssh-keygen reads, and nothing that would
  # end the text it is written into.
  case "$key" in
    *'"'*|*'\'*) echo "package.sh: $name holds a quote or backslash: $key" >&2; exit 1 ;;
  esac
  if ! fingerprint="$(printf '%s\n' "$key" | ssh-keygen -l -f - 2>/dev/null)"; then
    echo "package.sh: $name is not an OpenSSH public key line: $key" >&2
    exit 1
  fi
  echo "package.sh: $name: $fingerprint"
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$test_package" != ON ]; then
    echo "package.sh: refusing to build a shipping package without ${missing[*]}:" >&2
    echo "  set them with -D${missing[0]}=\"ssh-ed25519 AAAA...\" (see README.md, Install)," >&2
    echo "  or build a test package with --test-package" >&2
    exit 1
  fi
  echo "package.sh: test package without ${missing[*]}: it accepts no relay of that edition"
fi

nice -n 10 cmake --build "$build" --target qeltodesktop qelto_package_docs -j 2
rm -f "$build"/qeltodesktop_*.deb
(cd "$build" && cpack -G DEB -B "$build" >/dev/null)
shopt -s nullglob
debs=("$build"/qeltodesktop_*.deb)
if [ "${#debs[@]}" -ne 1 ]; then
  echo "package.sh: expected one package in $build, found ${#debs[@]}" >&2
  exit 1
fi
dpkg-deb --info "${debs[0]}" | sed -n 's/^ \(Package\|Version\|Architecture\|Installed-Size\|Depends\):/  \1:/p'
echo "${debs[0]}"
