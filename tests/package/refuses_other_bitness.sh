#!/usr/bin/env bash
# A consumer of the other bitness configures the C example against this package:
# find_package must refuse it, naming the package's bitness.
set -euo pipefail
cmake=${1:?cmake} example=${2:?example source} tree=${3:?build tree} generator=${4:?generator}
toolchain=${5:?other toolchain} package=${6:?unpacked package}
rm -rf "$tree"
if "$cmake" -S "$example" -B "$tree" -G "$generator" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_PREFIX_PATH="$package" >"$tree.log" 2>&1; then
  echo "FAIL: a consumer of the other bitness took $package"
  cat "$tree.log"
  exit 1
fi
if ! grep -Eq '\((32|64)bit\)' "$tree.log"; then
  echo "FAIL: configure failed, but not for the bitness:"
  cat "$tree.log"
  exit 1
fi
grep -E '\((32|64)bit\)' "$tree.log"
echo "ok: refused"
