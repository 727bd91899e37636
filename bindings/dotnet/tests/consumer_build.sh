#!/usr/bin/env bash
# A user's first steps with the package, offline: an empty folder, a console project,
# `dotnet add package Talvor` from a local folder feed, `dotnet build`. Also lays the program
# out as a .NET Framework AnyCPU build gets it (both DLLs in x86\ and x64\, no deps.json),
# and once more without any Talvor.dll.
#
#   consumer_build.sh BUILD SDK FEED VERSION OUT
#
# Exits with 77 and the reason when the SDK or the package is missing.
set -euo pipefail
build=$(cd "${1:?build tree}" && pwd) sdk=${2:?SDK folder} feed=$(realpath -m "${3:?feed folder}")
version=${4:?version} out=$(realpath -m "${5:?output folder}")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../dotnet_env.sh
. "$here/../dotnet_env.sh"

[ -f "$feed/Talvor.$version.nupkg" ] || { echo "SKIP: no Talvor.$version.nupkg in $feed (nuget_pack was skipped)"; exit 77; }
dotnet_setup "$build" "$sdk" || { r=$?; [ $r = 77 ] && echo "SKIP: no .NET Core SDK in $sdk (scripts/clients.sh fetches it)"; exit $r; }
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$out"
mkdir -p "$out"
cp "$here/consumer/Consumer.csproj" "$here/consumer/Program.cs" "$out/"
# Its own packages folder (nuget.config): a Talvor of an earlier run cannot stand in.
write_nuget_config "$out/nuget.config" "$feed" "$DOTNET_WORK/sdk-packages"
cd "$out"
dotnet_run add package Talvor >add.log 2>&1 || { cat add.log; fail "dotnet add package Talvor"; }
grep -q "<PackageReference Include=\"Talvor\" Version=\"$version\" />" Consumer.csproj ||
  { cat add.log Consumer.csproj; fail "dotnet add package did not add Talvor $version"; }
cmp -s "$feed/Talvor.$version.nupkg" "packages/talvor/$version/talvor.$version.nupkg" ||
  fail "the restored package is not the feed's Talvor.$version.nupkg"
dotnet_run build -c Release -nodeReuse:false -p:UseSharedCompilation=false >build.log 2>&1 ||
  { cat build.log; fail "dotnet build"; }
bin=bin/Release/netcoreapp2.2
[ -f "$bin/Consumer.dll" ] || { cat build.log; fail "no $bin/Consumer.dll"; }
grep -q '"runtimes/win-x64/native/Talvor.dll"' "$bin/Consumer.deps.json" ||
  fail "Consumer.deps.json lists no runtimes/win-x64/native/Talvor.dll"

# No deps.json: the runtime finds no native asset, only what TalvorNative loads itself.
package=packages/talvor/$version
mkdir -p anycpu/x86 anycpu/x64
cp "$bin/Consumer.dll" "$bin/Consumer.runtimeconfig.json" "$package/lib/netstandard2.0/Talvor.Net.dll" anycpu/
cp "$package/runtimes/win-x86/native/Talvor.dll" anycpu/x86/
cp "$package/runtimes/win-x64/native/Talvor.dll" anycpu/x64/
# And the same without any native DLL.
mkdir -p nodll
cp anycpu/Consumer.dll anycpu/Consumer.runtimeconfig.json anycpu/Talvor.Net.dll nodll/
echo "ok: Consumer built against Talvor $version from $feed"
