#!/usr/bin/env bash
# Builds every code block of one language in README.md, bindings/*/README.md and docs/
# (tests/docs/snippets.py takes
# them out) as a reader would copy it: a block that does not build fails the test, with its
# page and line. A block marked as a fragment is left out (docs/contributing/docs.md).
#
#   snippets_build.sh c ROOT OUT CC INCLUDE_DIR IMPORT_LIBRARY
#       -std=c99 -Wall -Wextra -Werror -pedantic; linked when the block has main()
#   snippets_build.sh csharp ROOT OUT BUILD
#       csc of the .NET Core SDK under Wine (BUILD's rig prefix), warnings as errors; an
#       executable when the block has Main, else a library; with BUILD's NuGet package's
#       Talvor.Net.dll for a block that uses the namespace Talvor
#   snippets_build.sh ts|js ROOT OUT [BUILD CONSUMER]
#       tsc --strict (JavaScript with --checkJs) against the npm package's index.d.ts
#       (bindings/node) and koffi's types. A block marked to run is then run (TypeScript as
#       tsc compiles it) by Node.js for Windows under Wine (BUILD's rig) from CONSUMER, a
#       folder where the npm package is installed (bindings/node/tests/node_package.sh), and
#       must end with status 0
#   snippets_build.sh pascal ROOT OUT ARCH
#       Free Pascal for Windows in Delphi mode, warnings as errors, with bindings/pascal; a
#       block that is a unit or a program
#   snippets_build.sh python ROOT OUT
#       compiled (syntax) by the build machine's Python: there is no Python for Windows here
#
# The SDK, TypeScript, koffi and the Pascal units are those scripts/clients.sh and
# scripts/fpc.sh keep in ${TALVOR_CACHE:-~/.cache/talvor}. Exits with 77 (the test is skipped)
# and the reason when the toolchain is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
language=${1:?language} root=$(realpath "${2:?ROOT}") out=$(realpath -m "${3:?OUT}")
shift 3
cache=${TALVOR_CACHE:-$HOME/.cache/talvor}
# version NAME: NAME_VERSION as scripts/clients.sh pins it
version() { sed -n "s/^$1_VERSION=//p" "$root/scripts/clients.sh"; }
skip() { echo "SKIP: $*"; exit 77; }
windows_path() { echo "Z:$(realpath -m "$1" | tr / '\\')"; }

rm -rf "$out"
mkdir -p "$out"
python3 "$here/snippets.py" "$root" "$out" "$language"
failed=0 built=0 not_run=0
fail() { echo "FAIL: $1: the \`\`\`$language block does not build or run (above)"; failed=$((failed + 1)); }

build_c() {
  local cc=$1 include=$2 library=$3 file=$4 where=$5
  local output=(-c -o "${file%.c}.o")
  grep -Eq '\bmain[[:space:]]*\(' "$file" && output=("$library" -o "${file%.c}.exe")
  "$cc" -std=c99 -Wall -Wextra -Werror -pedantic -I "$include" "$file" "${output[@]}" || return 1
  # The front page's window host shows the whole round: window, open, notice, fetch, answer,
  # close.
  if [ "${where%%:*}" = README.md ] && grep -q '\<LoadSetDll\>' "$file"; then
    local name
    for name in LoadSetDll TalvorOpen WM_HOST_MSG_ARRIVED TalvorGetMsg TalvorSendMsg TalvorClose; do
      grep -q "\<$name\>" "$file" || { echo "README's C host does not use $name"; return 1; }
    done
  fi
}

csharp_setup() {
  csharp_build=${1:?BUILD} sdk=$cache/dotnet-sdk-$(version DOTNET_SDK)-x64
  [ -f "$sdk/dotnet.exe" ] || skip ".NET Core SDK not found in $sdk (scripts/clients.sh fetches it)"
  csc=$(ls "$sdk"/sdk/*/Roslyn/bincore/csc.dll | head -n 1)
  framework=$(ls -d "$sdk"/shared/Microsoft.NETCore.App/* | head -n 1)
  # The package's assembly, for the blocks that use it (`using Talvor;`), from the NuGet
  # package that the tree made.
  local nupkg
  nupkg=$(ls "$csharp_build"/nuget/out/Talvor.*.nupkg 2>/dev/null | head -n 1)
  [ -n "$nupkg" ] || skip "no Talvor.VERSION.nupkg in $csharp_build/nuget/out (nuget_pack makes it)"
  python3 -c 'import sys, zipfile; open(sys.argv[2], "wb").write(zipfile.ZipFile(sys.argv[1]).read("lib/netstandard2.0/Talvor.Net.dll"))' \
    "$nupkg" "$out/Talvor.Net.dll"
}

build_csharp() {
  local file=$1 target=library dll
  grep -Eq 'static[[:space:]]+(void|int)[[:space:]]+Main[[:space:]]*\(' "$file" && target=exe
  {
    echo "-nologo -nostdlib -platform:x64 -target:$target -warnaserror -unsafe-"
    echo "-out:$(windows_path "${file%.cs}.dll")"
    for dll in "$framework"/System.*.dll "$framework"/mscorlib.dll "$framework"/netstandard.dll; do
      echo "-r:$(windows_path "$dll")"
    done
    grep -Eq '^[[:space:]]*using[[:space:]]+Talvor;' "$file" && echo "-r:$(windows_path "$out/Talvor.Net.dll")"
    windows_path "$file"
  } >"${file%.cs}.rsp"
  "$root/tests/rig/rig.sh" run "$csharp_build" "$sdk/dotnet.exe" "$csc" \
    "@$(windows_path "${file%.cs}.rsp")" </dev/null
}

typescript_setup() {
  local typescript koffi
  typescript=$cache/typescript-$(version TYPESCRIPT)
  koffi=$cache/koffi-$(version KOFFI)-x64/node_modules/koffi
  command -v node >/dev/null || skip "node not found (scripts/setup.sh installs npm, and node with it)"
  tsc=$typescript/node_modules/typescript/bin/tsc
  [ -f "$tsc" ] || skip "$tsc not found (scripts/clients.sh fetches it)"
  [ -d "$koffi" ] || skip "$koffi not found (scripts/clients.sh fetches it)"
  # The blocks require('talvor') and require('koffi') as a user's program does.
  mkdir -p "$out/node_modules"
  ln -sfn "$root/bindings/node" "$out/node_modules/talvor"
  ln -sfn "$koffi" "$out/node_modules/koffi"
  ln -sfn "$typescript/node_modules/@types" "$out/node_modules/@types"
  ln -sfn "$typescript/node_modules/undici-types" "$out/node_modules/undici-types"
  node "$tsc" --version
}

build_typescript() {
  local file=$1 kind=$2 options=(--noEmit) program=$1
  # JavaScript is checked as it stands; TypeScript to be run is compiled to JavaScript first.
  if [ "$language" = js ]; then
    options=(--noEmit --allowJs --checkJs)
  elif [ "$kind" = run ]; then
    options=(--outDir "$out/emitted")
    program=$out/emitted/$(basename "${file%.ts}").js
  fi
  node "$tsc" --strict --target es2020 --module commonjs --moduleResolution node \
    --typeRoots "$out/node_modules/@types" --types node "${options[@]}" "$file" || return 1
  [ "$kind" = run ] || return 0
  if [ -z "$run_build" ] || [ ! -d "$consumer/node_modules/talvor" ]; then
    echo "not run: no Node.js for Windows with the installed package given"
    not_run=$((not_run + 1))
    return 0
  fi
  # From the consumer's folder, where require('talvor') finds the installed package. Output
  # to a file: Node.js for Windows cannot write to a Unix pipe.
  local script status=0
  script=$consumer/snippet_$(basename "$program")
  cp "$program" "$script"
  NODE_SKIP_PLATFORM_CHECK=1 timeout 120 "$root/tests/rig/rig.sh" run "$run_build" "$node_exe" \
    "$(windows_path "$script")" </dev/null >"$program.out" 2>&1 || status=$?
  grep -v '^ERROR: ld.so' "$program.out" || true
  echo "run by Node.js for Windows: exit status $status"
  [ "$status" -eq 0 ]
}

pascal_setup() {
  local arch=${1:?ARCH} fpc_version units
  command -v ppcx64 >/dev/null || skip "ppcx64 not found (scripts/setup.sh installs fp-compiler)"
  fpc_version=$(ppcx64 -iV)
  case $arch in
    x64) units=$cache/fpc-$fpc_version-win64/units; ppc=(ppcx64 -Twin64 -Px86_64) ;;
    x86) units=$cache/fpc-$fpc_version-win32/units
         ppc=("$cache/fpc-$fpc_version-win32/ppcross386" -Twin32 -Pi386) ;;
    *) echo "snippets_build.sh: ARCH is x86 or x64" >&2; exit 2 ;;
  esac
  [ -f "$units/system.ppu" ] || skip "Free Pascal's Windows units not found in $units (scripts/fpc.sh builds them)"
  mkdir -p "$out/units"
  ppc+=(-n -Mdelphi -Sew -vw "-Fu$units" "-Fu$root/bindings/pascal" "-FU$out/units" "-FE$out")
}

build_pascal() {
  grep -Eiq '^[[:space:]]*(program|unit|library)[[:space:]]' "$1" ||
    { echo "neither a program nor a unit: mark it as a fragment, or make it whole"; return 1; }
  "${ppc[@]}" "$1"
}

case $language in
  c) [ -x "$(command -v "$1")" ] || skip "C compiler $1 not found"
     step() { build_c "$cc" "$include" "$library" "$1" "$2"; }
     cc=$1 include=$2 library=$3 ;;
  csharp) csharp_setup "$@"; step() { build_csharp "$1"; } ;;
  ts|js) run_build=${1:-} consumer=${2:-}
         node_exe=$cache/node-$(version NODE)-x64/bin/node.exe
         [ -f "$node_exe" ] || run_build=
         typescript_setup; step() { build_typescript "$1" "$3"; } ;;
  pascal) pascal_setup "$@"; step() { build_pascal "$1"; } ;;
  python) step() { python3 -c 'import sys; compile(open(sys.argv[1]).read(), sys.argv[1], "exec")' "$1"; } ;;
  *) echo "snippets_build.sh: unknown language $language" >&2; exit 2 ;;
esac

while IFS=$'\t' read -r file where kind; do
  echo "== $where"
  if step "$file" "$where" "$kind"; then built=$((built + 1)); else fail "$where"; fi
done <"$out/$language.list"
echo "$built built, $failed failed ($language blocks of README.md, bindings/*/README.md and docs/)"
[ "$failed" -eq 0 ] || exit 1
[ -s "$out/$language.list" ] || { echo "FAIL: no $language block to build: nothing is checked"; exit 1; }
[ "$not_run" -eq 0 ] || skip "$not_run block(s) marked to run were built but not run"
