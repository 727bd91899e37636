#!/usr/bin/env bash
# Builds both architectures and puts their release packages into build/packages/:
# talvor-VERSION-win32.zip, talvor-VERSION-win64.zip, their -debug.zip companions
# (Talvor.dll.debug) and SHA256SUMS.
# TALVOR_PACKAGE_TREES="build/a build/b" packages other configured trees.
set -euo pipefail
cd "$(dirname "$0")/.."
trees=${TALVOR_PACKAGE_TREES:-}
if [ -z "$trees" ]; then
  ./scripts/setup.sh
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
done
(cd build/packages && sha256sum -- *.zip >SHA256SUMS && ls -l && cat SHA256SUMS)
