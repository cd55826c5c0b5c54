#!/bin/sh
# Configures and builds a consumer project afresh, then runs its program under Wine: the program
# exits with 42 when every export it called answered as it should.
# usage: run_consumer.sh project-dir build-dir wine-run.sh [cmake configure arguments...]
set -u
project=$1 build=$2 wine_run=$3
shift 3

rm -rf "$build"
mkdir -p "$build"
if ! cmake -S "$project" -B "$build" "$@" >"$build/configure.log" 2>&1; then
  echo "configure failed:"; cat "$build/configure.log"; exit 1
fi
if ! cmake --build "$build" -j 4 >"$build/build.log" 2>&1; then
  echo "build failed:"; cat "$build/build.log"; exit 1
fi
program=$build/consumer.exe
[ -f "$build/qelalloc.dll" ] || { echo "qelalloc.dll was not put beside the program"; exit 1; }
"$wine_run" "$program"
status=$?
[ $status -eq 42 ] || { echo "consumer.exe exited with $status, not 42"; exit 1; }
echo "consumer.exe built and ran (exit 42)"
