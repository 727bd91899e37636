#!/usr/bin/env bash
# Unpacks the NuGet package into an empty folder and checks what a user gets: the id and
# the version of talvor.h, both native DLLs (the trees' own, each of its machine type) where
# NuGet and the .targets look for them, the .targets, README and licence.
#
#   package_contents.sh FEED UNPACKED SOURCE X86_DLL X64_DLL
set -euo pipefail
# shellcheck source=../dotnet_env.sh
. "$(dirname "$0")/../dotnet_env.sh"
feed=$(realpath -m "${1:?feed folder}") unpacked=${2:?unpack folder} source=${3:?source tree}
x86=${4:?x86 Talvor.dll} x64=${5:?x64 Talvor.dll}
status=0
fail() { echo "FAIL: $*"; status=1; }

header=$source/include/talvor.h
version=""
for part in MAJOR MINOR PATCH; do
  n=$(sed -n "s/^#define TALVOR_VERSION_$part \([0-9][0-9]*\)\$/\1/p" "$header")
  [ -n "$n" ] || { echo "FAIL: no TALVOR_VERSION_$part in $header"; exit 1; }
  version=${version:+$version.}$n
done
nupkg=$feed/Talvor.$version.nupkg
[ -f "$nupkg" ] || { echo "SKIP: no Talvor.$version.nupkg in $feed (nuget_pack was skipped)"; exit 77; }

rm -rf "$unpacked"
mkdir -p "$unpacked"
(cd "$unpacked" && cmake -E tar xf "$nupkg")

# The package's own files; NuGet's packaging parts aside.
expected="Talvor.nuspec lib/netstandard2.0/Talvor.Net.dll lib/netstandard2.0/Talvor.Net.xml
runtimes/win-x86/native/Talvor.dll runtimes/win-x64/native/Talvor.dll build/Talvor.targets
buildTransitive/Talvor.targets README.md LICENSE"
actual=$(cd "$unpacked" && find . -type f ! -name '\[Content_Types\].xml' ! -path './_rels/*' \
  ! -path './package/services/*' | sed 's|^\./||' | sort | xargs)
[ "$actual" = "$(echo $expected | xargs -n1 | sort | xargs)" ] ||
  fail "the package holds \"$actual\", not \"$(echo $expected)\""

nuspec=$unpacked/Talvor.nuspec
field() { sed -n "s|.*<$1>\(.*\)</$1>.*|\1|p" "$nuspec"; }
[ "$(field id)" = Talvor ] || fail "nuspec id is \"$(field id)\", not Talvor"
[ "$(field version)" = "$version" ] || fail "nuspec version is \"$(field version)\", talvor.h says $version"
grep -q '<license type="expression">MIT</license>' "$nuspec" || fail "nuspec has no licence expression MIT"
if grep -q '<dependency ' "$nuspec"; then fail "the package depends on other packages"; fi
# nuget.org and Visual Studio show the package's README.md from this field.
[ "$(field readme)" = README.md ] || fail "nuspec names no readme (README.md): \"$(field readme)\""

for arch in x86 x64; do
  dll=$unpacked/runtimes/win-$arch/native/Talvor.dll
  [ -f "$dll" ] || continue
  if [ $arch = x86 ]; then want=014c built=$x86; else want=8664 built=$x64; fi
  [ "$(pe_machine "$dll")" = $want ] || fail "runtimes/win-$arch/native/Talvor.dll has machine $(pe_machine "$dll"), not $want"
  cmp -s "$dll" "$built" || fail "runtimes/win-$arch/native/Talvor.dll is not $built"
done

cmp -s "$unpacked/LICENSE" "$source/LICENSE" || fail "LICENSE is not the project's"
cmp -s "$unpacked/README.md" "$source/bindings/dotnet/README.md" || fail "README.md is not bindings/dotnet/README.md"
targets=$unpacked/build/Talvor.targets
cmp -s "$targets" "$source/bindings/dotnet/build/Talvor.targets" || fail "build/Talvor.targets is not the source's"
cmp -s "$unpacked/buildTransitive/Talvor.targets" "$targets" || fail "buildTransitive/Talvor.targets is not build/'s"

# The assembly: its symbols inside (an embedded portable PDB starts "MPDB"), and no folder of
# the machine that built it, in ANSI or UTF-16.
assembly=$unpacked/lib/netstandard2.0/Talvor.Net.dll
grep -q MPDB "$assembly" || fail "Talvor.Net.dll has no embedded portable PDB"
for text in "$(windows_path /)" "$(windows_path "$source")" "$source"; do
  if grep -qaF "$text" "$assembly" || strings -e l "$assembly" | grep -qF "$text"; then
    fail "Talvor.Net.dll holds the builder's path $text"
  fi
done
# Every DLL the .targets copies is where it says, relative to build/.
refs=$(sed -n 's|.*Include="$(_TalvorNative)\([^"]*\)".*|\1|p' "$targets" | tr '\\' / | sort -u)
[ "$(echo $refs)" = "win-x64/native/Talvor.dll win-x86/native/Talvor.dll" ] ||
  fail "build/Talvor.targets copies \"$(echo $refs)\""
for ref in $refs; do
  [ -f "$unpacked/runtimes/$ref" ] || fail "build/Talvor.targets copies runtimes/$ref, which the package lacks"
done

echo "sizes (bytes): Talvor.$version.nupkg $(stat -c %s "$nupkg"), Talvor.Net.dll $(stat -c %s "$unpacked/lib/netstandard2.0/Talvor.Net.dll")"
[ $status = 0 ] && echo "ok: Talvor.$version.nupkg"
exit $status
