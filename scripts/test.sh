#!/usr/bin/env bash
# Sets up (installs what is missing), builds everything and runs all tests under Wine through CTest:
# first the normal build, then a build whose undefined behaviour (misaligned or out-of-range
# accesses, overflow, bad shifts) traps, so that such a fault fails a test instead of passing quietly.
#   scripts/test.sh [--heapcheck] [extra ctest arguments]
# --heapcheck (not part of CI's run) runs every test program under Wine's heap checking instead: each
# program of the build gets GlobalFlag 0xb0 (tail checking, free checking, validate all) in the
# prefix's Image File Execution Options for the run, Wine reports heap corruption on its err:heap
# channel, and any such line fails the run, whatever the tests themselves said.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
heapcheck=0
if [ "${1:-}" = --heapcheck ]; then
  heapcheck=1
  shift
fi

ifeo='HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\Image File Execution Options'

# Writes a .reg file into the prefix's C: drive that adds (or, with "-", removes) GlobalFlag 0xb0 for
# every program in bin/, and imports it.
set_heap_flags() {  # build-dir "" | "-"
  local build=$1 remove=$2 prefix="$1/wineprefix" exe
  {
    echo REGEDIT4
    for exe in "$build"/bin/*.exe; do
      printf '\n[%s%s\\%s]\n' "$remove" "$ifeo" "$(basename "$exe")"
      [ -z "$remove" ] && printf '"GlobalFlag"=dword:000000b0\n'
    done
  } >"$prefix/drive_c/qel-heapcheck.reg"
  QEL_WINEPREFIX="$prefix" WINEDEBUG=-all cmake/wine-run.sh reg import 'C:\qel-heapcheck.reg' \
    </dev/null >/dev/null
  rm -f "$prefix/drive_c/qel-heapcheck.reg"
  # The server writes the registry back when it stops.
  WINEPREFIX="$prefix" wineserver -k || true
}

# Validating the whole heap at every call slows the tests down many times: the AVL tree's random
# test, 5 s in a normal run, does not finish within an hour at its full size. The run sets
# QEL_HEAPCHECK=1, which the tests that make many allocations read (tests/support/heap_check.h) to
# run a smaller size, and gives each test case this long. Heap checking means every test finished:
# a test stopped by the time limit fails the run, as do corruption (any err:heap line) and every
# other test failure.
# The soak is left out: its service process runs several threads of allocations, name conversions
# and section creations at once, and under these flags Wine itself reports heap corruption there
# (invalid block tail, free block overwritten). A program of nothing but plain system and runtime
# calls shows the same reports (4 threads, each looping calloc, mbstowcs, CreateFileMappingW, free,
# CloseHandle: in 1 run of 6, 10 s each), so such a line would say nothing about this library.
heapcheck_timeout=900
heapcheck_excluded='^qelsoak_short$'

heapcheck_run() {  # build-dir preset [ctest arguments]
  local build=$1 preset=$2 status=0 timeout restore
  shift 2
  timeout=$(sed -n 's/^QEL_TEST_TIMEOUT:STRING=//p' "$build/CMakeCache.txt")
  restore="cmake -S '$here' -B '$build' -DQEL_TEST_TIMEOUT=${timeout:-300} >/dev/null; set_heap_flags '$build' -"
  trap "$restore" EXIT
  cmake -S "$here" -B "$build" -DQEL_TEST_TIMEOUT=$heapcheck_timeout >/dev/null
  set_heap_flags "$build" ""
  QEL_HEAPCHECK=1 WINEDEBUG=-all,err+heap \
    ctest --preset "$preset" -j "$jobs" -E "$heapcheck_excluded" "$@" |
    tee "$build/heapcheck.log" ||
    status=1
  eval "$restore"
  trap - EXIT
  # LastTest.log holds every test's output, the passing ones' included.
  local log="$build/Testing/Temporary/LastTest.log"
  if grep -q 'err:heap' "$log"; then
    echo "== heap checking found corruption ($preset):"
    awk '/^[0-9]+\/[0-9]+ Test(ing)?: / { test = $0 } /err:heap/ { print test; print "    " $0 }' "$log" |
      uniq | head -200
    return 1
  fi
  echo "== heap checking ($preset): no err:heap line"
  # CTest's closing list: "<number> - <name> (<reason>)" for each test that did not pass.
  local unfinished failed
  unfinished=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Timeout)$/\1/p' "$build/heapcheck.log")
  failed=$(grep -E '^[[:space:]]*[0-9]+ - .* \(' "$build/heapcheck.log" | grep -v '(Timeout)$' || true)
  if [ -n "$unfinished" ]; then
    echo "   not finished within ${heapcheck_timeout} s under heap checking:"
    echo "$unfinished" | sed 's/^/     /'
  fi
  if [ -n "$failed" ]; then
    echo "   failed under heap checking:"
    echo "$failed"
  fi
  # CTest's status also covers a failure that names no test (it could not run them, say).
  [ "$status" -eq 0 ] && [ -z "$unfinished" ] && [ -z "$failed" ]
}

status=0
for preset in mingw32 mingw32-ubsan; do
  echo "== $preset"
  if [ "$preset" = mingw32 ]; then
    build="$here/build"
    bash scripts/setup.sh
  else
    build="$here/build-ubsan"
    bash scripts/setup.sh "$build" "$preset"
  fi
  cmake --build --preset "$preset" -j "$jobs"
  # Each test preset starts one wineserver for its run and stops it at the end.
  if [ $heapcheck -eq 1 ]; then
    heapcheck_run "$build" "$preset" "$@" || status=1
  else
    ctest --preset "$preset" -j "$jobs" "$@"
  fi
done
exit $status
