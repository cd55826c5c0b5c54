#!/usr/bin/env bash
# Sets up (installs what is missing), builds and runs a long multi-process soak of qelalloc.dll with
# crashes (tools/qelsoak) under Wine, and prints its summary table. Exit status 0 when the soak found
# nothing wrong.
#   scripts/soak.sh [--minutes N] [qelsoak options: --workers P --threads T --seed X ...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
minutes=10
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes)
      [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] && [ "$2" -ge 1 ] || { echo "soak: --minutes needs a whole number >= 1" >&2; exit 2; }
      minutes=$2
      shift 2
      ;;
    *)
      args+=("$1")
      shift
      ;;
  esac
done
bash scripts/setup.sh
cmake --build --preset mingw32 -j 8 --target qelalloc qelsoak
export QEL_WINEPREFIX="$here/build/wineprefix"
status=0
cmake/wine-run.sh build/bin/qelsoak.exe --seconds $((minutes * 60)) "${args[@]}" || status=$?
WINEPREFIX="$QEL_WINEPREFIX" wineserver -k 2>/dev/null || true
exit $status
