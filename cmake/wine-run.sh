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

# The first Wine process of a server starts the prefix's background programs (services, device
# drivers), which inherit that process's standard handles and keep them open for the server's life.
# A test runner reading our output through a pipe would then wait for them forever. So the server is
# started here, persistent, and warmed up by a process whose handles lead nowhere; the lock keeps
# parallel runs from racing past a warm-up in progress (and is closed before anything else starts).
if [ -d "$WINEPREFIX" ] && command -v flock >/dev/null 2>&1; then
  exec 9>"$WINEPREFIX/.qel-server-lock"
  flock 9
  if wineserver -p </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&-
  fi
  flock -u 9
  exec 9>&-
fi
exec wine "$@"
