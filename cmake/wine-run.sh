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

# One retry, for one known failure only: Wine's own process sometimes dies by a Unix SIGSEGV on its
# way out after the program has finished (a thread in a wineserver call when the exit signal
# arrives). The test main prints QEL_SUCCESS_MARKER as its last line when every test it ran passed;
# a run whose last line is that marker and whose process then died by SIGSEGV (status 128 + 11) runs
# once more. Every other failure is final at once. QEL_WINE replaces the wine command (for testing
# this logic).
wine_command=${QEL_WINE:-wine}
QEL_SUCCESS_MARKER="[qel-test-main] every test passed ($$)"
export QEL_SUCCESS_MARKER
output=$(mktemp "${TMPDIR:-/tmp}/qel-wine-run.XXXXXX") || exit 125
trap 'rm -f "$output" "$output.status"' EXIT
attempt=1
while :; do
  { "$wine_command" "$@"; echo $? >"$output.status"; } | tee "$output"
  status=$(cat "$output.status")
  last_line=$(tail -n 1 "$output" | tr -d '\r')
  if [ "$status" -eq 139 ] && [ "$attempt" -eq 1 ] && [ "$last_line" = "$QEL_SUCCESS_MARKER" ]; then
    echo "wine-run: Wine died by SIGSEGV after the program reported success; running it once more" >&2
    attempt=2
    continue
  fi
  exit "$status"
done
