#!/usr/bin/env bash
# Sets up (installs what is missing), builds everything and runs all tests under Wine through CTest:
# first the normal build, then a build whose undefined behaviour (misaligned or out-of-range
# accesses, overflow, bad shifts) traps, so that such a fault fails a test instead of passing quietly.
#   scripts/test.sh [extra ctest arguments]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=$(nproc 2>/dev/null || echo 2)
for preset in mingw32 mingw32-ubsan; do
  echo "== $preset"
  if [ "$preset" = mingw32 ]; then
    bash scripts/setup.sh
  else
    bash scripts/setup.sh "$here/build-ubsan" "$preset"
  fi
  cmake --build --preset "$preset" -j "$jobs"
  # Each test preset starts one wineserver for its run and stops it at the end.
  ctest --preset "$preset" -j "$jobs" "$@"
done
