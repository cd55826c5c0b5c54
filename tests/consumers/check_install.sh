#!/bin/sh
# Installs the build into a fresh prefix with cmake --install and checks what a user gets there:
# bin/ the DLL (and qelctl.exe when the build has it), lib/ both import libraries, include/ every
# public header exactly as in the sources, lib/cmake/qelalloc/ the package; and that the MSVC import
# library records no path of the build machine.
# usage: check_install.sh build-dir prefix source-include-dir expect-qelctl(0|1)
set -u
build=$1 prefix=$2 include=$3 expect_qelctl=$4
fail=0

rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; exit 1; }

expected="bin/qelalloc.dll lib/libqelalloc.dll.a lib/qelalloc.lib
  lib/cmake/qelalloc/qelallocConfig.cmake lib/cmake/qelalloc/qelallocConfigVersion.cmake
  lib/cmake/qelalloc/qelallocTargets.cmake"
[ "$expect_qelctl" = 1 ] && expected="$expected bin/qelctl.exe"
for file in $expected; do
  [ -f "$prefix/$file" ] || { echo "not installed: $file"; fail=1; }
done
for header in "$include"/*.h; do
  name=$(basename "$header")
  cmp -s "$header" "$prefix/include/$name" || { echo "header not installed as it is: $name"; fail=1; }
done

# Neither the build nor the source folder, nor the forms a librarian makes of them (separators as
# underscores).
lib=$prefix/lib/qelalloc.lib
source=$(cd "$include/.." && pwd -P)
for path in "$build" "$(cd "$build" && pwd -P)" "$source"; do
  mangled=$(printf '%s' "$path" | tr -c 'A-Za-z0-9\n' '_')
  if strings "$lib" | grep -F -e "$path" -e "$mangled" >/dev/null; then
    echo "qelalloc.lib records the path $path"; fail=1
  fi
done

[ $fail -eq 0 ] && echo "installed layout checked: $(cd "$prefix" && find . -type f | wc -l) files"
exit $fail
