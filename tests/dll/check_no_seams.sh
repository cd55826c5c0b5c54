#!/usr/bin/env bash
# Checks that the DLL carries no test seam (frame/seams.h):
#  - the only symbols of the seams' namespace in the DLL are the three hooks the library calls; the
#    seams' state and control functions, present in the static library, are absent;
#  - each hook's code does nothing: a bare return, or a return of "proceed" (1) for the allocation
#    hook.
# usage: check_no_seams.sh nm objdump qelalloc.dll libqelcore.a
set -u
nm=$1 objdump=$2 dll=$3 core=$4
fail=0
hooks='__ZN3qel4seam20AllocationMayProceedENS0_4PoolE
__ZN3qel4seam11CountBlocksENS0_4PoolEi
__ZN3qel4seam16Exchange64WindowEv'
control='FailNthAllocation StopFailingAllocations CountLiveBlocks SetAllocationHook SetExchange64Hook'

seam_symbols() { "$nm" "$1" 2>/dev/null | awk '{print $NF}' | grep '^__ZN3qel4seam' | sort -u; }

# The check is only as good as its names: the static library must have the control functions.
for name in $control; do
  seam_symbols "$core" | grep -q "$name" || { echo "static library lacks $name: update this check"; fail=1; }
done

extra=$(seam_symbols "$dll" | grep -vxF "$hooks")
if [ -n "$extra" ]; then echo "the DLL carries seam symbols beyond the hooks:"; echo "$extra"; fail=1; fi

while read -r hook; do
  # Instructions from the hook's label to its first ret.
  body=$("$objdump" -d --no-show-raw-insn --disassemble="$hook" "$dll" |
         sed -n "/<$hook>:/,\$p" | sed '1d' | awk -F'\t' 'NF >= 2 {print $2; if ($2 ~ /^ret/) exit}')
  case "$(echo "$body" | tr -s ' ' | tr '\n' ';')" in
    "ret;" | "mov \$0x1,%eax;ret;") ;;
    *) echo "hook $hook does something in the DLL:"; echo "$body"; fail=1 ;;
  esac
done <<< "$hooks"

[ $fail -eq 0 ] && echo "the DLL carries no test seam"
exit $fail
