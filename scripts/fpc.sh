#!/usr/bin/env bash
# Builds Free Pascal's run-time units for Windows from Debian's fp-compiler and fpc-source
# (Debian ships the Linux units only) into a cache outside the repository (TALVOR_CACHE,
# default ~/.cache/talvor), for the Pascal client test; quiet when they are there. About
# 25 s the first time.
#
#   fpc-FPC-win64/units/                 for ppcx64 -Twin64 -Px86_64
#   fpc-FPC-win32/ppcross386, units/     an i386 compiler built from fpc-source, for -Twin32
set -euo pipefail

ppcx64=$(command -v ppcx64) || { echo "fpc: ppcx64 not found (scripts/setup.sh installs fp-compiler)" >&2; exit 1; }
version=$("$ppcx64" -iV)
lib=$(dirname "$(realpath "$ppcx64")")
src=/usr/share/fpcsrc/$version
[ -d "$src/rtl" ] && [ -f "$src/compiler/pp.pas" ] \
  || { echo "fpc: no sources in $src (scripts/setup.sh installs fpc-source)" >&2; exit 1; }

cache=${TALVOR_CACHE:-$HOME/.cache/talvor}
win64=fpc-$version-win64
win32=fpc-$version-win32
[ -d "$cache/$win64" ] && [ -d "$cache/$win32" ] && exit 0
mkdir -p "$cache"
work=$(mktemp -d "$cache/.fpc.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/build.log

# run COMMAND...: its output goes to the log, shown when it fails.
run() {
  "$@" >>"$log" 2>&1 || { tail -n 30 "$log" >&2; echo "fpc: failed: $*" >&2; exit 1; }
}

# Each folder appears complete or not at all; a concurrent run may have made it first.
publish() {
  mv -T "$work/$1" "$cache/$1" 2>/dev/null || [ -d "$cache/$1" ]
}

# rtl COMPILER OS CPU CPU_FOLDER OUT: the system unit, objpas and what buildrtl pulls in
# (Windows, Messages, SysUtils, Classes ...), as the RTL's Makefile.fpc builds them.
rtl() {
  local r=$src/rtl out=$5
  mkdir -p "$out"
  # -n: not Debian's fpc.cfg, which points at the Linux units.
  local ppc=("$1" -n "-T$2" "-P$3" -O2 "-FU$out" "-Fu$out" "-Fi$r/inc" "-Fi$r/$4" "-Fi$r/win"
             "-Fu$r/inc" "-Fu$r/$4" "-Fu$r/win")
  cd "$r/$2"
  run "${ppc[@]}" -Us -Sg system.pp
  run "${ppc[@]}" "$r/inc/uuchar.pp"
  run "${ppc[@]}" "-I$r/objpas" "$r/objpas/objpas.pp"
  run "${ppc[@]}" "-Fi$r/objpas/sysutils" "-Fi$r/objpas/classes" "-I$r/objpas" "-I$r/win/wininc" \
    "-Fu$r/win/wininc" "-Fu$r/objpas" buildrtl.pp
  run "${ppc[@]}" "$r/inc/lineinfo.pp"
  run "${ppc[@]}" "$r/inc/lnfodwrf.pp"
  cd - >/dev/null
}

if [ ! -d "$cache/$win64" ]; then
  echo "fpc: building the win64 units of Free Pascal $version"
  rtl "$ppcx64" win64 x86_64 x86_64 "$work/$win64/units"
  publish "$win64"
fi

if [ ! -d "$cache/$win32" ]; then
  echo "fpc: building an i386 Free Pascal $version and its win32 units"
  # The compiler's message tables are made at build time; fpc-source lacks them.
  mkdir -p "$work/msg" "$work/compiler" "$work/$win32"
  run "$ppcx64" "-FE$work/msg" "-FU$work/msg" "$src/compiler/utils/msg2inc.pp"
  (cd "$work/msg" && run ./msg2inc "$lib/msg/errore.msg" msg msg)
  c=$src/compiler
  run "$ppcx64" -O2 -di386 -dGDB -dBROWSERLOG "-Fi$work/msg" "-Fu$c" "-Fu$c/i386" "-Fu$c/x86" \
    "-Fu$c/systems" "-Fi$c/i386" "-Fi$c" "-FU$work/compiler" "-o$work/$win32/ppcross386" "$c/pp.pas"
  rtl "$work/$win32/ppcross386" win32 i386 i386 "$work/$win32/units"
  publish "$win32"
fi
