#!/bin/sh
# Tests the retry decision of cmake/wine-run.sh with a fake wine command: a rerun only when the
# program's last line is the success marker and the process then died by SIGSEGV, at most once;
# every other failure is final at the first run, and the program's output passes through.
# usage: wine_run_retry_test.sh path/to/wine-run.sh
set -u
wrapper=$1
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failures=0

# The fake: runs scenario $1; each run appends a line to $work/runs. "crash" ends the process by
# SIGSEGV, "abort" by SIGABRT, "exit N" with status N; "once" does the rest only on the first run
# and exits 0 with the marker after it.
cat >"$work/fake-wine" <<'FAKE'
#!/bin/sh
echo run >>"$FAKE_RUNS"
runs=$(wc -l <"$FAKE_RUNS")
marker() { printf '%s\r\n' "$QEL_SUCCESS_MARKER"; }
echo "program output"
case "$1" in
  pass) marker; exit 0 ;;
  marker-then-crash) marker; kill -SEGV $$ ;;
  marker-then-crash-once) marker; [ "$runs" -eq 1 ] && kill -SEGV $$; exit 0 ;;
  crash) kill -SEGV $$ ;;
  output-after-marker-then-crash) marker; echo "more"; kill -SEGV $$ ;;
  marker-then-abort) marker; kill -ABRT $$ ;;
  marker-then-exit-1) marker; exit 1 ;;
  fail) exit 1 ;;
  fake-marker-then-crash) echo "[qel-test-main] every test passed (1)"; kill -SEGV $$ ;;
esac
exit 99
FAKE
chmod +x "$work/fake-wine"

# scenario, expected status, expected number of runs
check() {
  rm -f "$work/runs"
  QEL_WINE="$work/fake-wine" QEL_WINEPREFIX="$work/no-prefix" FAKE_RUNS="$work/runs" \
    sh "$wrapper" "$1" >"$work/out" 2>"$work/err"
  status=$?
  runs=$(wc -l <"$work/runs")
  if [ "$status" -ne "$2" ] || [ "$runs" -ne "$3" ]; then
    echo "FAIL $1: status $status after $runs run(s), expected $2 after $3"
    failures=$((failures + 1))
  elif ! grep -q "program output" "$work/out"; then
    echo "FAIL $1: the program's output did not pass through"
    failures=$((failures + 1))
  else
    echo "ok   $1: status $status after $runs run(s)"
  fi
}

check pass 0 1
check marker-then-crash-once 0 2
check marker-then-crash 139 2
check crash 139 1
check output-after-marker-then-crash 139 1
check marker-then-abort 134 1
check marker-then-exit-1 1 1
check fail 1 1
check fake-marker-then-crash 139 1

# A rerun says so on the error stream.
check marker-then-crash-once 0 2
grep -q "running it once more" "$work/err" || { echo "FAIL: the rerun was not reported"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] && echo "retry policy: all cases passed"
exit "$failures"
