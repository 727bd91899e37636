#!/usr/bin/env bash
# Compiles port_consumer.pas, a user's program of the unit TalvorPorts, in both dialects
# (-Mdelphi, -Mobjfpc) with Free Pascal for Windows into OUT/delphi and OUT/objfpc, each with
# Talvor.dll beside it, and into OUT/nodll without it. The programs must not import
# Talvor.dll: the unit loads it at run time.
#
#   pascal_build.sh ARCH DLL OUT CACHE [OTHER_DLL]
#       ARCH x64 or x86; CACHE holds the units scripts/fpc.sh builds; OTHER_DLL, the other
#       architecture's Talvor.dll, goes beside copies in OUT/otherdll when it exists
#
# Exits with 77 (the test is skipped) and the reason when something it needs is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
arch=${1:?ARCH} dll=${2:?DLL} out=${3:?OUT} cache=${4:?CACHE} other=${5:-}
skip() { echo "SKIP: $*"; exit 77; }
command -v ppcx64 >/dev/null || skip "ppcx64 not found (scripts/setup.sh installs fp-compiler)"
version=$(ppcx64 -iV)
case $arch in
  x64) units=$cache/fpc-$version-win64/units; ppc=(ppcx64 -Twin64 -Px86_64) ;;
  x86) units=$cache/fpc-$version-win32/units; ppc=("$cache/fpc-$version-win32/ppcross386" -Twin32 -Pi386) ;;
  *) echo "pascal_build.sh: ARCH is x64 or x86" >&2; exit 2 ;;
esac
[ -f "$units/system.ppu" ] || skip "Free Pascal's Windows units not found in $units (scripts/fpc.sh builds them)"
rm -rf "$out"
mkdir -p "$out/nodll"
for dialect in delphi objfpc; do
  mkdir -p "$out/$dialect/units"
  # -n: not Debian's fpc.cfg (Linux units); warnings are errors.
  "${ppc[@]}" -n -O2 -Sew -vw "-M$dialect" "-Fu$units" "-Fu$here/.." "-FU$out/$dialect/units" \
    "-FE$out/$dialect" "$here/port_consumer.pas"
  imports=$(llvm-readobj-14 --coff-imports "$out/$dialect/port_consumer.exe" | sed -n 's/^ *Name: //p' | xargs)
  case " $imports " in
    *" Talvor.dll "*) echo "port_consumer.exe ($dialect) imports Talvor.dll: $imports" >&2; exit 1 ;;
  esac
  cp "$dll" "$out/$dialect/"
  cp "$out/$dialect/port_consumer.exe" "$out/nodll/$dialect.exe"
  if [ -n "$other" ] && [ -f "$other" ]; then
    mkdir -p "$out/otherdll/$dialect"
    cp "$out/$dialect/port_consumer.exe" "$other" "$out/otherdll/$dialect/"
  fi
done
echo "ok: port_consumer.exe ($arch, delphi and objfpc), importing $imports"
