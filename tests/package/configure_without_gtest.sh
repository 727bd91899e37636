#!/usr/bin/env bash
# Configures the project in fresh trees where no GoogleTest can be found, as on a machine
# without Debian's source tree: with testing off it builds Talvor.dll; with testing on it
# warns, leaves the tests out and still succeeds; the build machine's own GTest package
# (Debian's libgtest-dev) is not taken for a cross build.
set -euo pipefail
cmake=${1:?cmake} source=${2:?source} work=${3:?work folder} generator=${4:?generator}
toolchain=${5-} platform=${6-}
status=0
fail() { echo "FAIL: $*"; status=1; }

options=(-G "$generator" -DCMAKE_BUILD_TYPE=Release -DTALVOR_GTEST_SOURCE_DIR=/nonexistent)
[ -z "$toolchain" ] || options+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
[ -z "$platform" ] || options+=(-A "$platform")
rm -rf "$work"
mkdir -p "$work"

configure() {  # TREE OPTIONS...: output in TREE.log
  local tree=$1
  shift
  "$cmake" -S "$source" -B "$work/$tree" "${options[@]}" "$@" >"$work/$tree.log" 2>&1
}

start=$(date +%s)
if configure off -DBUILD_TESTING=OFF && "$cmake" --build "$work/off" --config Release >>"$work/off.log" 2>&1; then
  dll=$(find "$work/off" -name Talvor.dll -path '*bin*' | head -n 1)
  [ -n "$dll" ] || fail "testing off: the build made no Talvor.dll"
  if grep -Eq '^GTest_DIR|googletest' "$work/off/CMakeCache.txt"; then
    fail "testing off: GoogleTest was looked for"
  fi
else
  fail "testing off: configure or build failed"; tail -n 30 "$work/off.log"
fi
echo "testing off: configured and built in $(( $(date +%s) - start )) s: ${dll:-no DLL}"

expect_tests_left_out() {  # TREE: configure succeeded with the warning and no tests
  local tree=$1
  grep -q "GoogleTest not found" "$work/$tree.log" || fail "$tree: no warning that testing is off"
  local count
  count=$(cd "$work/$tree" && "$(dirname "$cmake")/ctest" -N | sed -n 's/^Total Tests: //p')
  [ "$count" = 0 ] || fail "$tree: $count tests registered without GoogleTest"
}
if configure on; then
  expect_tests_left_out on
else
  fail "testing on without GoogleTest: configure failed"; tail -n 30 "$work/on.log"
fi

# A GTest package of the build machine in CMAKE_PREFIX_PATH: a stand-in made here, and
# Debian's libgtest-dev where it is installed.
if [ -n "$toolchain" ]; then
  fake=$work/host-prefix/lib/cmake/GTest
  mkdir -p "$fake"
  echo 'add_library(GTest::gtest_main INTERFACE IMPORTED)' >"$fake/GTestConfig.cmake"
  prefixes=("$work/host-prefix")
  for dir in /usr/lib/*/cmake/GTest; do
    [ -f "$dir/GTestConfig.cmake" ] && prefixes+=("$(dirname "$dir")")
  done
  for i in "${!prefixes[@]}"; do
    if configure host-gtest-$i -DCMAKE_PREFIX_PATH="${prefixes[$i]}"; then
      expect_tests_left_out host-gtest-$i
    else
      fail "with ${prefixes[$i]} in CMAKE_PREFIX_PATH: configure failed"
      tail -n 30 "$work/host-gtest-$i.log"
    fi
  done
  [ $status != 0 ] || echo "a cross build ignored the GTest packages in ${prefixes[*]}"
fi
[ $status = 0 ] && echo "ok: configures and builds without GoogleTest"
exit $status
