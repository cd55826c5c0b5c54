#!/usr/bin/env bash
# Checks that the DLL carries no test seam (frame/seams.h):
#  - the seams' state, their control functions and the seam around the allocation routines, all
#    present in the static library, are absent from the DLL: the only symbol of the seams' namespace
#    it holds is the exchange's window;
#  - that window does nothing (a bare return).
# usage: check_no_seams.sh nm objdump qelalloc.dll libqelcore.a
set -u
nm=$1 objdump=$2 dll=$3 core=$4
fail=0
window='__ZN3qel4seam16Exchange64WindowEv'
static_only='FailNthAllocation StopFailingAllocations CountLiveBlocks SetAllocationHook SetExchange64Hook
AllocationMayProceed live_heap'

seam_symbols() { "$nm" "$1" 2>/dev/null | awk '{print $NF}' | grep '^__ZN3qel4seam' | sort -u; }

# The check is only as good as its names: the static library must have them.
for name in $static_only; do
  seam_symbols "$core" | grep -q "$name" || { echo "static library lacks $name: update this check"; fail=1; }
done

extra=$(seam_symbols "$dll" | grep -vxF "$window")
if [ -n "$extra" ]; then echo "the DLL carries seam symbols:"; echo "$extra"; fail=1; fi

# Instructions from the window's label to its first ret.
body=$("$objdump" -d --no-show-raw-insn --disassemble="$window" "$dll" |
       sed -n "/<$window>:/,\$p" | sed '1d' | awk -F'\t' 'NF >= 2 {print $2; if ($2 ~ /^ret/) exit}')
if [ "$(echo "$body" | tr -s ' ')" != "ret" ]; then
  echo "the exchange window does something in the DLL:"; echo "$body"; fail=1
fi

[ $fail -eq 0 ] && echo "the DLL carries no test seam"
exit $fail
