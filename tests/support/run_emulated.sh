#!/bin/sh
# Driver of the emulated-version runs (see emulated_runs.cmake).
#   run_emulated.sh register <wine-run.sh> <file.reg>
#       imports the per-program emulated versions into the prefix.
#   run_emulated.sh run <wine-run.sh> <program.exe> [<Version value>|-]
#       runs one copy of the test program; for the 95-family runs the third argument sets (or, as
#       "-", removes) the prefix-wide "Version" value that 4.10 detection reads, and the value is
#       removed again afterwards. Those runs share that value, so they must not run concurrently.
set -u
mode=$1 wine_run=$2
case $mode in
register)
  reg=$3
  win_path="Z:$(printf '%s' "$reg" | tr / '\\')"
  exec sh "$wine_run" reg import "$win_path"
  ;;
run)
  exe=$3
  key='HKLM\Software\Microsoft\Windows\CurrentVersion'
  if [ $# -ge 4 ]; then
    value=$4
    sh "$wine_run" reg delete "$key" /v Version /reg:32 /f >/dev/null 2>&1
    if [ "$value" != "-" ]; then
      sh "$wine_run" reg add "$key" /v Version /t REG_SZ /d "$value" /reg:32 /f >/dev/null || {
        echo "run_emulated: cannot set the Version value" >&2; exit 1; }
    fi
    sh "$wine_run" "$exe"
    status=$?
    sh "$wine_run" reg delete "$key" /v Version /reg:32 /f >/dev/null 2>&1
    exit $status
  fi
  exec sh "$wine_run" "$exe"
  ;;
*)
  echo "usage: run_emulated.sh register|run ..." >&2
  exit 2
  ;;
esac
