#!/usr/bin/env bash
# Installs what the build needs from Debian's packages (only what is missing), then configures the
# build tree and creates its Wine prefix. Quick when everything is already in place.
#   scripts/setup.sh [build-dir [preset]]      (default: build, mingw32)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
preset=${2:-mingw32}

need=()
command -v i686-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686)
command -v cmake >/dev/null || need+=(cmake)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
command -v wine >/dev/null && [ -x /usr/lib/wine/wine ] || need+=(wine wine32:i386 wine64)
command -v python3 >/dev/null || need+=(python3)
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
prefix="$build/wineprefix"
if [ ! -f "$prefix/system.reg" ]; then
  echo "setup: creating wine prefix $prefix"
  QEL_WINEPREFIX="$prefix" WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d" \
    WINEPREFIX="$prefix" WINEDEBUG=-all wineboot -i >/dev/null 2>&1 || true
  WINEPREFIX="$prefix" wineserver -w || true
  # No crash debugger: a crashing process ends with its exception code instead of waiting on a dialog.
  WINEPREFIX="$prefix" WINEDEBUG=-all wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Auto /t REG_SZ /d 1 /f >/dev/null 2>&1 || true
  WINEPREFIX="$prefix" WINEDEBUG=-all wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Debugger /t REG_SZ /d '' /f >/dev/null 2>&1 || true
  WINEPREFIX="$prefix" wineserver -w || true
fi
echo "setup: ready ($build)"
