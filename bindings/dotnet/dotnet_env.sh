# dotnet_env.sh - sourced by pack.sh and the consumer tests: runs the Windows .NET Core SDK
# that scripts/clients.sh fetches under Wine in a build tree's rig prefix, offline.
#
#   dotnet_setup BUILD SDK   sets DOTNET_WORK (BUILD/nuget) and makes the SDK's own packages
#                            available as a folder feed, DOTNET_WORK/sdk-packages, once
#   dotnet_run ARGS...       dotnet.exe ARGS in the prefix (paths as windows_path gives them)
#   windows_path PATH        the path as Windows programs in the prefix see it (drive Z:)
#   write_nuget_config FILE FEED...   a nuget.config whose only sources are the FEEDs
#   pe_machine FILE          the PE header's machine field: 014c for x86, 8664 for x64

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# The SDK's packages a netstandard2.0 library and a netcoreapp2.2 program restore; nothing
# else is to be had offline.
DOTNET_SDK_PACKAGES="netstandard.library/2.0.3 microsoft.netcore.platforms/1.1.0
microsoft.netcore.platforms/2.2.0 microsoft.netcore.targets/2.0.0 microsoft.netcore.app/2.2.0
microsoft.netcore.dotnethostpolicy/2.2.0 microsoft.netcore.dotnethostresolver/2.2.0
microsoft.netcore.dotnetapphost/2.2.0"

windows_path() {
  echo "Z:$(realpath -m "$1" | tr / '\\')"
}

dotnet_run() {
  "$root/tests/rig/rig.sh" run "$DOTNET_BUILD" "$DOTNET_SDK/dotnet.exe" "$@" </dev/null
}

dotnet_setup() {
  DOTNET_BUILD=$1 DOTNET_SDK=$2
  DOTNET_WORK=$DOTNET_BUILD/nuget
  [ -f "$DOTNET_SDK/dotnet.exe" ] || { echo "no .NET Core SDK in $DOTNET_SDK (scripts/clients.sh fetches it)" >&2; return 77; }
  "$root/tests/rig/rig.sh" prefix "$DOTNET_BUILD"
  export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 MSBUILDDISABLENODEREUSE=1
  # The SDK's first use fills a fallback folder (1.1 GB) from its archive: done once, into a
  # scratch folder, and only the packages above kept.
  local feed=$DOTNET_WORK/sdk-packages
  if [ ! -f "$feed/.complete" ]; then
    local scratch=$DOTNET_WORK/sdk-expanded
    rm -rf "$scratch" "$feed"
    mkdir -p "$scratch/home" "$feed"
    echo "dotnet: unpacking the SDK's packages (once per build tree)"
    DOTNET_CLI_HOME=$(windows_path "$scratch/home") \
      DOTNET_CLI_TEST_FALLBACKFOLDER=$(windows_path "$scratch/fallback") \
      dotnet_run help >"$scratch/expand.log" 2>&1 || { cat "$scratch/expand.log"; return 1; }
    local p
    for p in $DOTNET_SDK_PACKAGES; do
      [ -d "$scratch/fallback/$p" ] || { echo "the SDK has no package $p" >&2; return 1; }
      mkdir -p "$feed/${p%/*}"
      cp -r "$scratch/fallback/$p" "$feed/$p"
    done
    rm -rf "$scratch"
    touch "$feed/.complete"
  fi
  # From here on no first-use step: nothing is unpacked into the SDK's own folder.
  export DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
  mkdir -p "$DOTNET_WORK/home"
  DOTNET_CLI_HOME=$(windows_path "$DOTNET_WORK/home")
  export DOTNET_CLI_HOME
}

write_nuget_config() {
  local file=$1 feed i=0
  shift
  {
    echo '<?xml version="1.0" encoding="utf-8"?>'
    echo '<configuration>'
    echo '  <packageSources>'
    echo '    <clear />'
    for feed in "$@"; do
      i=$((i + 1))
      echo "    <add key=\"local$i\" value=\"$(windows_path "$feed")\" />"
    done
    echo '  </packageSources>'
    echo '  <config><add key="globalPackagesFolder" value="packages" /></config>'
    echo '</configuration>'
  } >"$file"
}

pe_machine() {
  local offset
  offset=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  od -An -tx2 -j$((offset + 4)) -N2 "$1" | tr -d ' '
}
