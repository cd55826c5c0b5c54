#!/usr/bin/env bash
# Sets up (installs what is missing), builds, and runs the demonstration under Wine: qeldemo starts a
# publisher and two readers of a shared heap, a writer and two readers of a cross-process lock, and
# qelctl to show the shared state while they run. It ends by itself (in seconds), says what it
# showed, and exits 1 when one of its checks failed.
#   scripts/demo.sh [--versions N]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
cmake --build --preset mingw32 -j "$(nproc 2>/dev/null || echo 2)" --target qelalloc qeldemo qelctl
export QEL_WINEPREFIX="$here/build/wineprefix"
status=0
cmake/wine-run.sh build/bin/qeldemo.exe "$@" || status=$?
WINEPREFIX="$QEL_WINEPREFIX" wineserver -k 2>/dev/null || true
exit $status
