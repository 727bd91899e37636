#!/usr/bin/env bash
# Makes an example host for a caller the project did not write, from an installed copy of the
# library (STAGE: bin/, lib/, include/), into the folder OUT, for the tests that run it under
# Wine against talvor-sim.
#
#   client_host.sh msvc ARCH STAGE OUT          examples/c/talvor_host.c compiled in MSVC mode
#                                               and linked against lib/Talvor.lib from the
#                                               command line (clang-cl, lld-link), no CMake
#   client_host.sh node STAGE OUT KOFFI         examples/node with Talvor.dll; KOFFI is a
#                                               node_modules folder holding koffi for Windows
#   client_host.sh csharp BUILD STAGE OUT SDK   examples/csharp console host, compiled with
#                                               the csc of the .NET Core SDK folder SDK
#   client_host.sh pascal ARCH STAGE OUT CACHE  examples/pascal/talvor_host.pas and the unit
#                                               STAGE/bindings/pascal/Talvor.pas, compiled by
#                                               Free Pascal for Windows, whose units
#                                               scripts/fpc.sh built into CACHE
#
# Exits with 77 (the test is skipped) and the reason when something it needs is missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
examples=$root/examples

skip() {
  echo "SKIP: $*"
  exit 77
}

# Wine's prefixes map drive Z: to the Unix root.
windows_path() {
  echo "Z:$(realpath -m "$1")"
}

msvc_host() {
  local arch=$1 stage=$2 out=$3 target machine wine_lib
  case $arch in
    x86) target=i686-pc-windows-msvc; machine="/machine:x86 /safeseh:no"
         wine_lib=/usr/lib/i386-linux-gnu/wine/i386-windows ;;
    x64) target=x86_64-pc-windows-msvc; machine=/machine:x64
         wine_lib=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows ;;
    *) echo "client_host.sh: ARCH is x86 or x64" >&2; exit 2 ;;
  esac
  local headers=/usr/include/wine/wine
  command -v clang-cl-14 >/dev/null && command -v lld-link-14 >/dev/null \
    || skip "clang-cl-14 or lld-link-14 not found (scripts/setup.sh installs them)"
  [ -d "$headers/windows" ] && [ -f "$wine_lib/libucrtbase.a" ] \
    || skip "Wine's Windows headers or $arch import libraries not found (libwine-dev)"
  mkdir -p "$out"
  # No Microsoft C runtime here: Wine's headers, and its ucrtbase for printf and the start-up.
  # Sources go after "--": clang-cl would take a path such as /work/... for an option.
  clang-cl-14 --target=$target /nologo /c /O2 /GS- /Zl /W4 /WX \
    /imsvc "$headers/msvcrt" /imsvc "$headers/windows" /I "$stage/include" \
    /Fo"$out/talvor_host.obj" -- "$examples/c/talvor_host.c"
  # shellcheck disable=SC2086
  lld-link-14 /nologo $machine /subsystem:console /entry:mainCRTStartup /nodefaultlib \
    /out:"$out/talvor_host.exe" "$out/talvor_host.obj" "$stage/lib/Talvor.lib" \
    "$wine_lib/libucrtbase.a" "$wine_lib/libuser32.a" "$wine_lib/libkernel32.a"
  # On x86 the object calls the decorated names (__imp__TalvorOpen@4); the program must import
  # the DLL's plain ones, which is what Talvor.lib maps them to.
  local imports
  local expected="LoadSetDll TalvorClose TalvorGetLastError TalvorGetMsg TalvorGetStatus TalvorOpen TalvorSendMsg"
  imports=$(llvm-readobj-14 --coff-imports "$out/talvor_host.exe" |
    sed -n '/Name: Talvor.dll/,/}/s/^ *Symbol: \([^ ]*\).*/\1/p' | sort | xargs)
  if [ "$imports" != "$expected" ]; then
    echo "talvor_host.exe imports \"$imports\" from Talvor.dll, not \"$expected\"" >&2
    exit 1
  fi
  if [ "$arch" = x86 ] &&
     ! llvm-nm-14 --undefined-only "$out/talvor_host.obj" | grep -q ' __imp__TalvorOpen@4$'; then
    echo "talvor_host.obj does not call __imp__TalvorOpen@4: not the stdcall declarations" >&2
    exit 1
  fi
  echo "talvor_host.exe imports $imports from Talvor.dll"
  cp "$stage/bin/Talvor.dll" "$out/"
}

node_host() {
  local stage=$1 out=$2 koffi=$3
  [ -d "$koffi/koffi" ] && compgen -G "$koffi/@koromix/koffi-win32-*" >/dev/null \
    || skip "koffi for Windows not found in $koffi (scripts/clients.sh fetches it)"
  mkdir -p "$out"
  cp "$examples/node/talvor.js" "$examples/node/talvor_host.js" "$stage/bin/Talvor.dll" "$out/"
  ln -sfn "$koffi" "$out/node_modules"
}

csharp_host() {
  local build=$1 stage=$2 out=$3 sdk=$4
  [ -f "$sdk/dotnet.exe" ] || skip ".NET Core SDK not found in $sdk (scripts/clients.sh fetches it)"
  local csc framework
  csc=$(ls "$sdk"/sdk/*/Roslyn/bincore/csc.dll | head -n 1)
  framework=$(ls -d "$sdk"/shared/Microsoft.NETCore.App/* | head -n 1)
  mkdir -p "$out"
  # No restore, no project: the framework's assemblies are the references.
  {
    echo "-nologo -nostdlib -platform:x64 -target:exe -warnaserror"
    echo "-out:$(windows_path "$out/TalvorHost.dll")"
    for dll in "$framework"/System.*.dll "$framework"/mscorlib.dll "$framework"/netstandard.dll; do
      echo "-r:$(windows_path "$dll")"
    done
    echo "$(windows_path "$examples/csharp/Talvor.cs")"
    echo "$(windows_path "$examples/csharp/TalvorHost.cs")"
  } >"$out/csc.rsp"
  "$root/tests/rig/rig.sh" run "$build" "$sdk/dotnet.exe" "$csc" \
    "@$(windows_path "$out/csc.rsp")" </dev/null
  cat >"$out/TalvorHost.runtimeconfig.json" <<EOF
{ "runtimeOptions": { "framework": { "name": "Microsoft.NETCore.App", "version": "$(basename "$framework")" } } }
EOF
  cp "$stage/bin/Talvor.dll" "$out/"
}

pascal_host() {
  local arch=$1 stage=$2 out=$3 cache=$4 ppc units version
  command -v ppcx64 >/dev/null || skip "ppcx64 not found (scripts/setup.sh installs fp-compiler)"
  version=$(ppcx64 -iV)
  case $arch in
    x64) units=$cache/fpc-$version-win64/units; ppc=(ppcx64 -Twin64 -Px86_64) ;;
    x86) units=$cache/fpc-$version-win32/units
         ppc=("$cache/fpc-$version-win32/ppcross386" -Twin32 -Pi386) ;;
    *) echo "client_host.sh: ARCH is x86 or x64" >&2; exit 2 ;;
  esac
  [ -f "$units/system.ppu" ] || skip "Free Pascal's Windows units not found in $units (scripts/fpc.sh builds them)"
  mkdir -p "$out/units"
  # -n: not Debian's fpc.cfg (Linux units); warnings are errors. The second program prints
  # the unit's record layout for bindings/node/tests/status_layout_test.cpp.
  local source
  for source in "$stage/examples/pascal/talvor_host.pas" "$root/bindings/pascal/tests/status_layout.pas"; do
    "${ppc[@]}" -n -O2 -Sew -vw "-Fu$units" "-Fu$stage/bindings/pascal" "-FU$out/units" "-FE$out" \
      "$source"
  done
  # The DLL's plain names, as the unit spells them (a name clause may not decorate them).
  local imports expected="LoadSetDll TalvorClose TalvorGetMsg TalvorOpen TalvorSendMsg"
  imports=$(llvm-readobj-14 --coff-imports "$out/talvor_host.exe" |
    sed -n '/Name: Talvor.dll/,/}/s/^ *Symbol: \([^ ]*\).*/\1/p' | sort | xargs)
  if [ "$imports" != "$expected" ]; then
    echo "talvor_host.exe imports \"$imports\" from Talvor.dll, not \"$expected\"" >&2
    exit 1
  fi
  echo "talvor_host.exe ($arch) imports $imports from Talvor.dll"
  cp "$stage/bin/Talvor.dll" "$out/"
}

kind=${1:?usage: client_host.sh msvc|node|csharp|pascal ...}
shift
case $kind in
  msvc) msvc_host "$@" ;;
  node) node_host "$@" ;;
  csharp) csharp_host "$@" ;;
  pascal) pascal_host "$@" ;;
  *) echo "client_host.sh: unknown kind $kind" >&2; exit 2 ;;
esac
