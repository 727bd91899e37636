#!/usr/bin/env bash
# Set-up, build, and the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
for arch in x86 x64; do
  echo "$arch: $(pwd)/build/$arch/bin/Talvor.dll"
  echo "$arch: $(pwd)/build/$arch/lib/libTalvor.dll.a (mingw), $(pwd)/build/$arch/lib/Talvor.lib (MSVC)"
done
echo "header: $(pwd)/include/talvor.h"
