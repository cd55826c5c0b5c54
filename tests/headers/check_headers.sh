#!/bin/sh
# Compiles every public header on its own (included twice, so a missing include guard shows), then
# argument_less_calls.c, in one language mode. The headers are the ones present when the test runs,
# so a header added later is checked without touching this test.
# usage: check_headers.sh include-dir c|c++ compiler [compiler arguments...]
set -u
include=$1 language=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
fail=0 count=0

# check: compiles $source (reported as $what) with the compiler and arguments of the command line.
check() {
  if ! "$@" -x "$language" -I"$include" -fsyntax-only "$source" >"$tmp/errors" 2>&1; then
    echo "FAIL $what:"; cat "$tmp/errors"; fail=1
  fi
}

for header in "$include"/*.h; do
  [ -f "$header" ] || continue
  name=$(basename "$header")
  source=$tmp/only.src what=$name
  printf '#include "%s"\n#include "%s"\n' "$name" "$name" > "$source"
  check "$@"
  count=$((count + 1))
done
source=$here/argument_less_calls.c what=argument_less_calls.c
check "$@"

[ "$count" -gt 0 ] || { echo "no headers in $include"; exit 1; }
[ $fail -eq 0 ] && echo "$count headers and the argument-less calls compile with: $*"
exit $fail
