#!/bin/sh
# Creates a Wine prefix for the tests when it does not exist yet: no crash debugger (a crashing
# process ends with its exception code instead of waiting on a dialog), no desktop integration.
#   wine-prefix.sh <prefix> [win32]     (win32: a 32-bit system, without WOW64; default: 64-bit)
# Creators of one prefix that run at once take turns; the later ones find it made.
set -u
prefix=$1
arch=${2:-}
[ -f "$prefix/system.reg" ] && exit 0
mkdir -p "$(dirname "$prefix")"
if command -v flock >/dev/null 2>&1; then
  exec 8>"$prefix.create-lock"
  flock 8
  [ -f "$prefix/system.reg" ] && exit 0
fi
echo "wine-prefix: creating ${arch:-win64} wine prefix $prefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all
[ -n "$arch" ] && export WINEARCH="$arch"
WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d" wineboot -i >/dev/null 2>&1 8>&- || true
wineserver -w 8>&- || true
key='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
wine reg add "$key" /v Auto /t REG_SZ /d 1 /f >/dev/null 2>&1 8>&- || true
wine reg add "$key" /v Debugger /t REG_SZ /d '' /f >/dev/null 2>&1 8>&- || true
wineserver -w 8>&- || true
[ -f "$prefix/system.reg" ]
