#!/usr/bin/env bash
# What a .NET Framework project gets from the package's build/Talvor.targets: NetFx (net461)
# restores Talvor from the local feed and is built for x86, x64, AnyCPU and the SDK's
# default; its output folder must hold the Talvor.dll of that bitness (both, in x86\ and
# x64\, for AnyCPU). No .NET Framework runs or installs here (no wine-mono), so the program
# is only built, against Mono's mscorlib, System and System.Core standing in for the
# reference assemblies.
#
#   netfx_build.sh BUILD SDK FEED VERSION OUT
#
# Exits with 77 and the reason when the SDK, the package or Mono's assemblies are missing.
set -euo pipefail
build=$(cd "${1:?build tree}" && pwd) sdk=${2:?SDK folder} feed=$(realpath -m "${3:?feed folder}")
version=${4:?version} out=$(realpath -m "${5:?output folder}")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../dotnet_env.sh
. "$here/../dotnet_env.sh"

mono=/usr/lib/mono/4.5
for dll in mscorlib System System.Core; do
  [ -f "$mono/$dll.dll" ] || { echo "SKIP: no $mono/$dll.dll (scripts/setup.sh installs Mono)"; exit 77; }
done
[ -f "$feed/Talvor.$version.nupkg" ] || { echo "SKIP: no Talvor.$version.nupkg in $feed (nuget_pack was skipped)"; exit 77; }
dotnet_setup "$build" "$sdk" || { r=$?; [ $r = 77 ] && echo "SKIP: no .NET Core SDK in $sdk (scripts/clients.sh fetches it)"; exit $r; }
status=0
fail() { echo "FAIL: $*"; status=1; }

rm -rf "$out"
# A framework folder as MSBuild looks for one, its list empty: every reference is a file.
framework=$out/reference/.NETFramework/v4.6.1
mkdir -p "$framework/RedistList"
cp "$mono/mscorlib.dll" "$mono/System.dll" "$mono/System.Core.dll" "$framework/"
cat >"$framework/RedistList/FrameworkList.xml" <<'EOF'
<?xml version="1.0" encoding="utf-8"?>
<FileList Redist="Microsoft-Windows-CLRCoreComp.4.6.1" Name=".NET Framework 4.6.1" TargetFrameworkDirectory="..">
</FileList>
EOF

# CASE: the build's properties; then the files expected in the output folder, FILE=MACHINE.
cases=(
  "x86|-p:PlatformTarget=x86|Talvor.dll=014c"
  "x64|-p:PlatformTarget=x64|Talvor.dll=8664"
  "anycpu|-p:PlatformTarget=AnyCPU -p:RuntimeIdentifier=|x86/Talvor.dll=014c x64/Talvor.dll=8664"
  "default||Talvor.dll=014c"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name props want <<<"$c"
  project=$out/$name
  mkdir -p "$project"
  cp "$here/netfx/Program.cs" "$project/"
  sed "s|</Project>|  <ItemGroup><PackageReference Include=\"Talvor\" Version=\"$version\" /></ItemGroup>\n</Project>|" \
    "$here/netfx/NetFx.csproj" >"$project/NetFx.csproj"
  write_nuget_config "$project/nuget.config" "$feed"
  # shellcheck disable=SC2086
  (cd "$project" && dotnet_run build -c Release -nodeReuse:false -p:UseSharedCompilation=false \
      "-p:TargetFrameworkRootPath=$(windows_path "$out/reference")\\" $props -o "$(windows_path "$project/out")" \
      >build.log 2>&1) || { cat "$project/build.log"; fail "$name: the build failed"; continue; }
  [ -f "$project/out/NetFx.exe" ] || { fail "$name: no NetFx.exe"; continue; }
  found=$(cd "$project/out" && find . -iname talvor.dll | sed 's|^\./||' | sort | xargs)
  expected=$(for w in $want; do echo "${w%=*}"; done | sort | xargs)
  [ "$found" = "$expected" ] || fail "$name: the output holds \"$found\", not \"$expected\""
  for w in $want; do
    f=$project/out/${w%=*}
    [ -f "$f" ] && [ "$(pe_machine "$f")" != "${w#*=}" ] && fail "$name: ${w%=*} has machine $(pe_machine "$f"), not ${w#*=}"
  done
  echo "$name: $found"
done
[ $status = 0 ] && echo "ok: each .NET Framework build has the Talvor.dll of its bitness"
exit $status
