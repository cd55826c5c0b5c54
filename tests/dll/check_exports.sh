#!/usr/bin/env bash
# Checks the built DLL against its contract:
#  - its export table holds exactly the names of the .def file;
#  - it imports only Windows system DLLs (the compiler's runtime is linked in statically);
#  - every export is declared in a header under include/;
#  - the MSVC import library has an import symbol for every export.
# usage: check_exports.sh objdump nm qelalloc.dll qelalloc.def include-dir qelalloc.lib
set -u
objdump=$1 nm=$2 dll=$3 def=$4 include=$5 lib=$6
fail=0
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT

# Names from the .def: the first word of each line after EXPORTS ("B = A" exports B).
sed -n '/^EXPORTS/,$p' "$def" | sed '1d; s/;.*//' | awk 'NF { print $1 }' | sort > "$tmp/def"
"$objdump" -p "$dll" > "$tmp/dump"
sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' "$tmp/dump" | sed -n 's/^\s*\[ *[0-9]*\] \(.*\)$/\1/p' | sort > "$tmp/exports"

if ! diff -u "$tmp/def" "$tmp/exports" > "$tmp/diff"; then
  echo "export table differs from the .def (- only in .def, + only in the DLL):"; cat "$tmp/diff"; fail=1
fi
if sort "$tmp/def" | uniq -d | grep -q .; then
  echo "names listed twice in the .def:"; sort "$tmp/def" | uniq -d; fail=1
fi
echo "exports: $(wc -l < "$tmp/exports")"

# Imports: system DLLs only.
grep -i 'DLL Name:' "$tmp/dump" | awk '{print $3}' > "$tmp/imports"
echo "imports: $(tr '\n' ' ' < "$tmp/imports")"
while read -r name; do
  case "$(echo "$name" | tr 'A-Z' 'a-z')" in
    kernel32.dll|advapi32.dll|ntdll.dll|msvcrt.dll|user32.dll|shell32.dll|shlwapi.dll|ole32.dll) ;;
    api-ms-win-*) ;;
    *) echo "imports a non-system DLL: $name"; fail=1 ;;
  esac
done < "$tmp/imports"

# Every export declared in a public header.
cat "$include"/*.h > "$tmp/headers"
while read -r name; do
  grep -Eq "QEL_API\([^)]*\)[[:space:]]*\**[[:space:]]*$name[[:space:]]*\(" "$tmp/headers" ||
    { echo "export not declared in include/: $name"; fail=1; }
done < "$tmp/def"

# MSVC import library: _Name and __imp__Name for each export.
"$nm" "$lib" 2>/dev/null | awk '{print $NF}' | sort -u > "$tmp/libsyms"
while read -r name; do
  grep -qx "__imp__$name" "$tmp/libsyms" || { echo "qelalloc.lib lacks __imp__$name"; fail=1; }
done < "$tmp/def"

[ $fail -eq 0 ] && echo "export and import checks passed"
exit $fail
