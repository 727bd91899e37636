#!/usr/bin/env bash
# Builds both architectures and puts their release packages into build/packages/:
# talvor-VERSION-win32.zip, talvor-VERSION-win64.zip, their -debug.zip companions
# (Talvor.dll.debug), the NuGet package Talvor.VERSION.nupkg (made in the x64 tree with both
# DLLs, by the .NET SDK that scripts/clients.sh fetches), the npm package talvor-VERSION.tgz
# (every tree's DLL, by bindings/node/pack.sh) and SHA256SUMS.
# TALVOR_PACKAGE_TREES="build/a build/b" packages other configured trees (the x64 one takes
# its x86 DLL from TALVOR_NUGET_X86_DLL, by default the tree x86 beside it).
set -euo pipefail
cd "$(dirname "$0")/.."
trees=${TALVOR_PACKAGE_TREES:-}
if [ -z "$trees" ]; then
  ./scripts/setup.sh
  ./scripts/clients.sh
  ./scripts/build.sh
  trees="build/x86 build/x64"
fi
rm -rf build/packages
mkdir -p build/packages
for tree in $trees; do
  cmake --build "$tree" --target package >"$tree/package.log" 2>&1 || { cat "$tree/package.log"; exit 1; }
  (cd "$tree/package" && sha256sum -c --quiet SHA256SUMS)
  while read -r _ zip; do
    cp "$tree/package/$zip" build/packages/
  done <"$tree/package/SHA256SUMS"
  # Only a tree that makes the NuGet package has this setting.
  if grep -q "^TALVOR_NUGET_X86_DLL:" "$tree/CMakeCache.txt"; then
    rm -rf "$tree/nuget/out"
    cmake --build "$tree" --target nuget >"$tree/nuget.log" 2>&1 || { cat "$tree/nuget.log"; exit 1; }
    cp "$tree"/nuget/out/Talvor.*.nupkg build/packages/
  fi
done

# The npm package: every tree's DLL, each in the folder of its machine type.
dlls=()
for tree in $trees; do
  dlls+=("$tree/release/Talvor.dll")
done
./bindings/node/pack.sh build/packages "${dlls[@]}" >/dev/null

(cd build/packages && sha256sum -- *.zip *.nupkg *.tgz >SHA256SUMS && ls -l && cat SHA256SUMS)
