#!/usr/bin/env bash
# Configures and builds both architectures: build/x86 and build/x64.
set -euo pipefail
cd "$(dirname "$0")/.."
for arch in x86 x64; do
  case $arch in
    x86) toolchain=cmake/toolchain-mingw-i686.cmake ;;
    x64) toolchain=cmake/toolchain-mingw-x86_64.cmake ;;
  esac
  if [ ! -f build/$arch/CMakeCache.txt ]; then
    cmake -S . -B build/$arch -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE=$toolchain -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  fi
  cmake --build build/$arch -- -j"$(nproc)" | grep -vE '^\[[0-9]+/[0-9]+\] ' || true
  test "${PIPESTATUS[0]}" -eq 0
  # The release zips too: the package tests check what the build made and never remake it,
  # since the other tree's tests read this tree's DLLs meanwhile.
  cmake --build build/$arch --target package >build/$arch/package.log 2>&1 \
    || { cat build/$arch/package.log; exit 1; }
done
