#!/usr/bin/env bash
# Sets up (installs what is missing), builds everything and runs all tests under Wine through CTest.
#   scripts/test.sh [extra ctest arguments]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake --build --preset mingw32 -j "$jobs"
# The test preset starts one wineserver for the run and stops it at the end.
ctest --preset mingw32 -j "$jobs" "$@"
