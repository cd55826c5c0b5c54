#!/usr/bin/env bash
# Sets up (installs what is missing) and builds, runs every benchmark (build/bin/bench_*.exe) under
# Wine, writes their tables to docs/benchmarks.md and draws one chart per family,
# docs/bench_<family>.png, with matplotlib (Debian's python3-matplotlib, installed here when missing).
# Each benchmark prints its table and, through --csv-file, the same figures as CSV lines, which the
# charts are drawn from. The raw results stay in build/bench-results/.
#   scripts/bench.sh [family...]      (default: every benchmark the build has; with families named,
#                                      the others' results of an earlier run stay in the report)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/setup.sh
cmake --build --preset mingw32 -j 8

# Debian's own interpreter, the one its python3-matplotlib package serves (another python3 may come
# first on the PATH).
python=/usr/bin/python3
if ! [ -x "$python" ] || ! "$python" -c 'import matplotlib' 2>/dev/null; then
  sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "bench: installing python3-matplotlib"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    python3-matplotlib >/dev/null
fi

# Arguments of each benchmark beyond the CSV options: the sizes whose costs the charts draw.
bench_args() {
  case "$1" in
    sortedset) echo "1000 10000 100000" ;;
    sharedheap) echo "4096 65536 1048576 4194304" ;;
    *) echo "" ;;
  esac
}

families=("$@")
if [ ${#families[@]} -eq 0 ]; then
  for exe in build/bin/bench_*.exe; do
    name=${exe#build/bin/bench_}
    families+=("${name%.exe}")
  done
fi
[ ${#families[@]} -gt 0 ] || { echo "bench: no benchmarks in build/bin" >&2; exit 1; }

results=build/bench-results
mkdir -p "$results" docs
for family in "${families[@]}"; do rm -f "$results/$family".*; done

# The machine the figures belong to.
{
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "processor: $(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1), $(nproc) CPUs"
  echo "memory: $(free -g 2>/dev/null | awk '/^Mem:/ {print $2 " GiB"}')"
  echo "system: $(. /etc/os-release 2>/dev/null && echo "$PRETTY_NAME"), Linux $(uname -r)"
  echo "Wine: $(wine --version 2>/dev/null)"
  echo "compiler: $(i686-w64-mingw32-g++-posix --version | head -1), -O2"
  echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
} >"$results/machine.txt"

export QEL_WINEPREFIX="$here/build/wineprefix"
failed=0
for family in "${families[@]}"; do
  exe=build/bin/bench_$family.exe
  [ -f "$exe" ] || { echo "bench: $exe is missing" >&2; failed=1; continue; }
  read -r -a args <<<"$(bench_args "$family")"
  echo "== bench_$family ${args[*]}"
  echo "bench_$family.exe ${args[*]}" | sed 's/ *$//' >"$results/$family.cmd"
  status=0
  cmake/wine-run.sh "$exe" "${args[@]}" --csv-file "$results/$family.csv" | tee "$results/$family.txt" ||
    status=$?
  echo "$status" >"$results/$family.status"
  [ "$status" -eq 0 ] || { echo "bench: bench_$family exited with $status" >&2; failed=1; }
done
WINEPREFIX="$QEL_WINEPREFIX" wineserver -k 2>/dev/null || true
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$results/machine.txt"

"$python" scripts/bench_report.py "$results" docs
echo "bench: wrote docs/benchmarks.md and docs/bench_*.png"
exit $failed
