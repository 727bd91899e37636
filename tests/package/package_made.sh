#!/usr/bin/env bash
# The release zip the build made is there and no older than the DLL it holds.
#   package_made.sh PACKAGE_DIR NAME DLL BUILD_DIR
set -euo pipefail
zip=$1/$2.zip
if [ ! -f "$zip" ]; then
  echo "FAIL: $zip is missing: make it before the tests (scripts/build.sh, or cmake --build $4 --target package)"
  exit 1
fi
if [ "$3" -nt "$zip" ]; then
  echo "FAIL: $3 is newer than $zip: rebuild the package (cmake --build $4 --target package)"
  exit 1
fi
echo "package: $zip"
