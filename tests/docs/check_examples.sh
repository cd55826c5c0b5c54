#!/bin/sh
# Compiles every C example of the documentation on its own against the public headers, so that the
# pages cannot drift from the interface: each ```c block of docs/*.md is one translation unit,
# compiled with -fsyntax-only; a diagnostic names the page and its line. Every page but the index
# and the benchmark report must hold at least one example.
# usage: check_examples.sh docs-dir include-dir compiler [compiler arguments...]
set -u
docs=$1 include=$2
shift 2
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
fail=0 total=0

for page in "$docs"/*.md; do
  [ -f "$page" ] || continue
  name=$(basename "$page")
  # One file per block, starting with a #line directive that points back into the page; the list
  # names each file and the page line its block starts on. An unterminated block is reported.
  awk -v dir="$tmp" -v base="$name" -v page="$page" '
    inside && /^```/ { inside = 0; close(file); next }
    inside { print > file; next }
    /^```c[ \t]*$/ {
      n++; file = sprintf("%s/%s.%d.c", dir, base, n); inside = 1
      printf "#line %d \"%s\"\n", NR + 1, page > file
      print file, NR
    }
    END { if (inside) print "UNTERMINATED", NR }
  ' "$page" > "$tmp/list"
  blocks=0
  while read -r file line; do
    if [ "$file" = UNTERMINATED ]; then
      echo "FAIL $name: a \`\`\`c block is not closed"; fail=1; continue
    fi
    blocks=$((blocks + 1))
    if ! "$@" -x c -I"$include" -fsyntax-only "$file" >"$tmp/errors" 2>&1; then
      echo "FAIL $name, example at line $line:"; cat "$tmp/errors"; fail=1
    fi
  done < "$tmp/list"
  total=$((total + blocks))
  case "$name" in
    README.md|benchmarks.md) ;;
    *) [ "$blocks" -gt 0 ] || { echo "FAIL $name: no C example"; fail=1; } ;;
  esac
done

[ "$total" -gt 0 ] || { echo "no C examples in $docs"; exit 1; }
[ $fail -eq 0 ] && echo "$total examples compile with: $*"
exit $fail
