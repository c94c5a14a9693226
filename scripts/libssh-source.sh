# Sourced by the libssh build scripts (build-libssh.sh for Linux,
# build-libssh-mingw.sh for Windows): fetches and unpacks Debian's own libssh
# source package, Debian's patches applied, through a project-local apt
# configuration with deb-src lines made from the machine's own Debian mirrors;
# the system's apt lists are not touched.
#
#   fetch_libssh_source CACHE_DIR [VERSION]
#
# leaves the unpacked tree in CACHE_DIR/src/libssh and sets LIBSSH_SRCDIR and
# LIBSSH_VERSION (the full Debian version, e.g. 0.10.6-0+deb12u2). With
# VERSION it takes exactly that version and fails (status 1) when the mirror
# does not have its source. Without it, it takes the version of the installed
# libssh-dev when the mirror has its source (so the build carries the same
# security fixes as the system's library), else the newest of the suite, and
# says so.

LIBSSH_SUITE=bookworm

# The first URI that the apt configuration lists for suite $1.
libssh_mirror_for() {
  local suite="$1" f uri=""
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    uri=$(awk -v s="$suite" '
      /^[[:space:]]*$/ { if (uri != "" && suites ~ ("(^| )" s "( |$)")) { print uri; exit } uri = ""; suites = "" }
      /^URIs:/ { uri = $2 }
      /^Suites:/ { $1 = ""; suites = $0 " " }
      END { if (uri != "" && suites ~ ("(^| )" s "( |$)")) print uri }' "$f" | head -n1)
    [ -n "$uri" ] && break
  done
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk -v s="$suite" '$1 == "deb" && $3 == s { print $2; exit }' /etc/apt/sources.list)
  fi
  printf '%s' "$uri"
}

fetch_libssh_source() {
  local cache="$1" exact="${2:-}" apt="$1/apt" suite="$LIBSSH_SUITE" mirror security
  mkdir -p "$apt/sources" "$apt/lists/partial" "$apt/cache/archives/partial" "$cache/src"
  mirror=$(libssh_mirror_for "$suite")
  if [ -z "$mirror" ]; then
    echo "libssh source: no Debian mirror for $suite in the apt configuration" >&2
    return 1
  fi
  cat > "$apt/sources/debian-src.sources" <<SRC
Types: deb-src
URIs: $mirror
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  security=$(libssh_mirror_for "$suite-security")
  if [ -n "$security" ]; then
    cat >> "$apt/sources/debian-src.sources" <<SRC

Types: deb-src
URIs: $security
Suites: $suite-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  fi

  local opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt/sources"
              -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
              -o Debug::NoLocking=1)
  echo "== libssh: fetching Debian's $suite source package" >&2
  apt-get "${opts[@]}" update -qq >&2
  rm -rf "${cache:?}/src"/*
  local installed want got=""
  installed=$(dpkg-query -W -f '${Version}' libssh-dev 2>/dev/null || true)
  local wanted=()
  if [ -n "$exact" ]; then
    wanted=("libssh=$exact")
  else
    # The installed library's version first; the suite's own version second (a
    # security pocket's newest sources are not always on the mirror).
    wanted=(${installed:+"libssh=$installed"} "libssh/$suite")
  fi
  for want in "${wanted[@]}"; do
    if (cd "$cache/src" && apt-get "${opts[@]}" source --download-only "$want" >&2); then
      got="$want"
      break
    fi
    rm -rf "${cache:?}/src"/*
  done
  if [ -z "$got" ]; then
    echo "libssh source: the mirror has no source package for ${wanted[*]}" >&2
    return 1
  fi
  (cd "$cache/src" && dpkg-source -x ./*.dsc libssh >&2)
  LIBSSH_SRCDIR="$cache/src/libssh"
  LIBSSH_VERSION=$(sed -n 's/^Version: //p' "$cache/src"/*.dsc | head -n1)
  if [ -n "$installed" ] && [ "$LIBSSH_VERSION" != "$installed" ]; then
    echo "libssh source: WARNING: built from $LIBSSH_VERSION; the installed libssh-dev is $installed," \
         "whose source the mirror does not have (its changes since are not in this build)" >&2
  fi
}
