#!/bin/sh
# Links consumer.c the way an MSVC-toolchain user does: clang for i686-pc-windows-msvc and lld-link
# with its default options (SafeSEH on for x86) against the installed qelalloc.lib, then runs it
# under Wine with the installed DLL beside it. There is no Windows SDK here: no C runtime, an entry
# point of the program's own, and a kernel32.lib made from kernel32.def.
# usage: msvc_link.sh clang lld-link llvm-dlltool install-prefix work-dir wine-run.sh
set -u
clang=$1 lld_link=$2 dlltool=$3 prefix=$4 work=$5 wine_run=$6
here=$(cd "$(dirname "$0")" && pwd)
for tool in "$clang" "$lld_link" "$dlltool"; do
  case $tool in
    *NOTFOUND*|"") echo "clang, lld-link or llvm-dlltool missing: run scripts/setup.sh"; exit 1 ;;
  esac
done

rm -rf "$work"
mkdir -p "$work"
set -e
"$dlltool" -m i386 -k -d "$here/kernel32.def" -l "$work/kernel32.lib"
"$clang" --target=i686-pc-windows-msvc -ffreestanding -O1 -Wall -Wextra -Werror \
  -I"$prefix/include" -c "$here/consumer.c" -o "$work/consumer.obj"
"$lld_link" /nologo /nodefaultlib /entry:ConsumerEntry /subsystem:console \
  /out:"$work/consumer.exe" "$work/consumer.obj" "$prefix/lib/qelalloc.lib" "$work/kernel32.lib"
cp "$prefix/bin/qelalloc.dll" "$work/"
set +e
"$wine_run" "$work/consumer.exe"
status=$?
[ $status -eq 42 ] || { echo "consumer.exe exited with $status, not 42"; exit 1; }
echo "linked by lld-link against qelalloc.lib and ran (exit 42)"
