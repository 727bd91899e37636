#!/usr/bin/env bash
# Makes the NuGet package Talvor.VERSION.nupkg with `dotnet pack` of the Windows .NET Core SDK
# under Wine, offline, in the rig prefix of the x64 build tree BUILD.
#
#   pack.sh BUILD SDK VERSION X86_DLL X64_DLL OUT [WORK]
#
# WORK: the folder it is built in (default BUILD/nuget/pack); the package's files are the
# same from any.
# Exits with 77 and the reason when the SDK or the x86 DLL is missing.
set -euo pipefail
build=$(cd "${1:?build tree}" && pwd) sdk=${2:?SDK folder} version=${3:?version}
x86=${4:?x86 Talvor.dll} x64=${5:?x64 Talvor.dll} out=${6:?output folder} work=${7:-}
here=$(cd "$(dirname "$0")" && pwd)
x86=$(realpath -m "$x86") x64=$(realpath -m "$x64") out=$(realpath -m "$out")
# shellcheck source=dotnet_env.sh
. "$here/dotnet_env.sh"

[ -f "$x86" ] || { echo "SKIP: no x86 Talvor.dll at $x86 (build the x86 tree first: scripts/build.sh)"; exit 77; }
[ -f "$x64" ] || { echo "no x64 Talvor.dll at $x64" >&2; exit 1; }
dotnet_setup "$build" "$sdk" || { r=$?; [ $r = 77 ] && echo "SKIP: no .NET Core SDK in $sdk (scripts/clients.sh fetches it)"; exit $r; }

# Built from a copy: bin/ and obj/ stay out of the source tree, and nothing of an earlier
# build (the packages folder above all) is reused.
work=$(realpath -m "${work:-$DOTNET_WORK/pack}")
rm -rf "$work"
mkdir -p "$work" "$out"
cp -r "$here/Talvor.csproj" "$here"/*.cs "$here/README.md" "$here/build" "$work/"
write_nuget_config "$work/nuget.config" "$DOTNET_WORK/sdk-packages"
# Only this version in the feed: dotnet add package takes the newest it finds.
rm -f "$out"/Talvor.*.nupkg
# The project's address, where it has one: TALVOR_PROJECT_URL, else the repository's origin.
url=${TALVOR_PROJECT_URL:-$(git -C "$root" remote get-url origin 2>/dev/null || true)}
case $url in https://*) ;; *) url= ;; esac
urls=()
[ -n "$url" ] && urls=("-p:PackageProjectUrl=$url" "-p:RepositoryUrl=$url")
(cd "$work" && dotnet_run pack -c Release -nodeReuse:false -p:UseSharedCompilation=false \
  "-p:Version=$version" "-p:TalvorX86Dll=$(windows_path "$x86")" \
  "-p:TalvorX64Dll=$(windows_path "$x64")" "-p:TalvorLicense=$(windows_path "$root/LICENSE")" \
  "${urls[@]}" -o "$(windows_path "$out")") >"$work/pack.log" 2>&1 || { cat "$work/pack.log"; exit 1; }
[ -f "$out/Talvor.$version.nupkg" ] || { cat "$work/pack.log"; echo "dotnet pack made no Talvor.$version.nupkg" >&2; exit 1; }
# This SDK's NuGet (4.9) knows no PackageReadmeFile: the nuspec gets its <readme> here, which
# NuGet 5.10 and later read (the file is in the package already). Same bytes on every run.
python3 - "$out/Talvor.$version.nupkg" <<'PY'
import sys, zipfile
path = sys.argv[1]
with zipfile.ZipFile(path) as z:
    entries = [(info, z.read(info)) for info in z.infolist()]
with zipfile.ZipFile(path, "w") as z:
    for info, data in entries:
        if info.filename == "Talvor.nuspec" and b"<readme>" not in data:
            data = data.replace(b"</description>", b"</description>\n    <readme>README.md</readme>", 1)
        z.writestr(info, data)
PY
echo "$out/Talvor.$version.nupkg: $(stat -c %s "$out/Talvor.$version.nupkg") bytes"
