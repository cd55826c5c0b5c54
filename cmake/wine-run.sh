#!/bin/sh
# Runs a Windows program under Wine in the build tree's own prefix, with the crash debugger and the
# desktop integration switched off so that a crashing program fails at once instead of hanging.
# QEL_WINEPREFIX overrides the prefix; by default it is <build dir>/wineprefix, found from the
# working directory CTest gives each test (somewhere below the build dir).
if [ -z "$QEL_WINEPREFIX" ]; then
  dir=$(pwd)
  while [ "$dir" != "/" ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  [ -f "$dir/CMakeCache.txt" ] || dir=$(pwd)
  QEL_WINEPREFIX="$dir/wineprefix"
fi
export WINEPREFIX="$QEL_WINEPREFIX"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d;winedbg.exe=d"
unset DISPLAY
exec wine "$@"
