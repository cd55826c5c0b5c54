#!/usr/bin/env bash
# Sets up (installs what is missing), builds, and runs the demonstration program under Wine.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
cmake --build --preset mingw32 -j "$(nproc 2>/dev/null || echo 2)" --target qelalloc qeldemo
export QEL_WINEPREFIX="$here/build/wineprefix"
status=0
cmake/wine-run.sh build/bin/qeldemo.exe "$@" || status=$?
WINEPREFIX="$QEL_WINEPREFIX" wineserver -k 2>/dev/null || true
exit $status
