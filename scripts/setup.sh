#!/usr/bin/env bash
# Installs what the build needs from Debian's packages (only what is missing), then configures the
# build tree and creates its Wine prefix. Quick when everything is already in place.
#   scripts/setup.sh [build-dir [preset]]      (default: build, mingw32)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
preset=${2:-mingw32}

# An LLVM tool under its plain name or a versioned one (Debian 12 names them llvm-dlltool-14,
# lld-link-14, clang-14; the unversioned packages add the plain names), or in LLVM's own bin/.
have_llvm_tool() {
  local name
  for name in "$1" $(compgen -c "$1-" | grep -E "^$1-[0-9]+\$"); do
    command -v "$name" >/dev/null && return 0
  done
  compgen -G "/usr/lib/llvm-*/bin/$1" >/dev/null
}

need=()
command -v i686-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686)
command -v cmake >/dev/null || need+=(cmake)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
command -v wine >/dev/null && [ -x /usr/lib/wine/wine ] || need+=(wine wine32:i386 wine64)
command -v python3 >/dev/null || need+=(python3)
# The MSVC-format import library (llvm-dlltool) and the test that links against it like an MSVC
# toolchain does (clang, lld-link).
have_llvm_tool llvm-dlltool || need+=(llvm)
have_llvm_tool lld-link || need+=(lld)
have_llvm_tool clang || need+=(clang)
# Header-only Boost: the intrusive AVL set that bench/avltree measures the tree against.
[ -f /usr/include/boost/intrusive/avl_set.hpp ] || need+=(libboost-dev)

if [ ${#need[@]} -gt 0 ]; then
  sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "setup: installing ${need[*]}"
  case " ${need[*]} " in *":i386"*) $sudo dpkg --add-architecture i386 ;; esac
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# Configure with the preset, in the directory given.
cmake --preset "$preset" -S "$here" -B "$build" >/dev/null

# The prefix lives in the build tree, so tests never touch a user's own Wine setup.
sh "$here/cmake/wine-prefix.sh" "$build/wineprefix" || echo "setup: the wine prefix could not be made" >&2
# The file information tests also run on a 32-bit prefix (no WOW64). It is made in the background,
# detached, while the caller builds; the tests' CTest fixture waits for it, or makes it itself when
# setup did not run.
if [ ! -f "$build/wineprefix32/system.reg" ]; then
  sh "$here/cmake/wine-prefix.sh" "$build/wineprefix32" win32 </dev/null >/dev/null 2>&1 &
fi
echo "setup: ready ($build)"
