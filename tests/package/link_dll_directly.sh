#!/usr/bin/env bash
# Builds the package's C example with mingw-w64 linked against bin/Talvor.dll itself, no
# import library, into OUT with the DLL beside it. On x86 the calls must not go through
# dllimport (TALVOR_API empty) and ld maps _TalvorOpen@4 to the plain export (stdcall fixup).
set -euo pipefail
cc=${1:?C compiler} package=${2:?unpacked package} objdump=${3:?objdump} out=${4:?output folder}
flags=()
case $("$cc" -dumpmachine) in
  i686-*) flags=(-DTALVOR_API= -Wl,--enable-stdcall-fixup) ;;
esac
rm -rf "$out"
mkdir -p "$out"
"$cc" -std=c99 -Wall -Wextra -Werror -O2 "${flags[@]}" -I"$package/include" \
  "$package/examples/c/talvor_host.c" "$package/bin/Talvor.dll" -static-libgcc -o "$out/talvor_host.exe"
cp "$package/bin/Talvor.dll" "$out/"
imports=$("$objdump" -p "$out/talvor_host.exe" | awk '/DLL Name: Talvor.dll/{t=1;next} /DLL Name:/{t=0} t&&NF==3&&$2~/^[0-9]+$/{print $3}' | sort | xargs)
expected="LoadSetDll TalvorClose TalvorGetLastError TalvorGetMsg TalvorGetStatus TalvorOpen TalvorSendMsg"
if [ "$imports" != "$expected" ]; then
  echo "FAIL: talvor_host.exe imports '$imports' from Talvor.dll, expected '$expected'"
  exit 1
fi
echo "ok: linked against Talvor.dll, imports $imports"
