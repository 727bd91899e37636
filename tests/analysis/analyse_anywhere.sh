#!/usr/bin/env bash
# The analysis gives the same verdict wherever the checkout sits: copies of the source under a
# neutral folder, under .../src/talvor and under .../tools/x/include/y, each with the same two
# planted findings, one in a library header (must be reported) and one in a test support
# header (must not be), are analysed by their own scripts/analyse.sh.
#   analyse_anywhere.sh SOURCE_DIR WORK_DIR CMAKE
set -euo pipefail
source=$1 work=$2 cmake=$3
command -v clang-tidy-14 >/dev/null || command -v clang-tidy >/dev/null ||
  { echo "SKIP: no clang-tidy (scripts/setup.sh installs it)"; exit 77; }
rm -rf "$work"
mkdir -p "$work"

planted='inline int AnalysisProbe(const char* text) { return atoi(text); }'
places=(neutral/talvor src/talvor tools/x/include/y)
for place in "${places[@]}"; do
  copy=$work/$place
  mkdir -p "$copy"
  tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -
  for header in src/link/port_channel.h tests/support/serial_comm.h; do
    printf '#include <cstdlib>\n%s\n' "$planted" >>"$copy/$header"
  done
  for arch in i686 x86_64; do
    "$cmake" -S "$copy" -B "$copy/build/$arch" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$copy/cmake/toolchain-mingw-$arch.cmake" \
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$work/configure.log" 2>&1 ||
      { cat "$work/configure.log"; exit 1; }
  done
  status=0
  (cd "$copy" && ./scripts/analyse.sh --x86 build/i686 --x64 build/x86_64) \
    >"$work/${place//\//_}.log" 2>&1 || status=$?
  # What was found, with the copy's own path taken out.
  grep -E '(error|warning): ' "$work/${place//\//_}.log" | sed "s|$copy/||g" | sort -u \
    >"$work/${place//\//_}.found" || true
  echo "$place: exit $status, $(wc -l <"$work/${place//\//_}.found") distinct findings"
  echo "$status" >"$work/${place//\//_}.status"
done

fail=0
first=${places[0]//\//_}
if ! grep -q '^src/link/port_channel.h:.*atoi' "$work/$first.found"; then
  echo "FAIL: the planted finding in src/link/port_channel.h was not reported"
  fail=1
fi
for place in "${places[@]}"; do
  name=${place//\//_}
  if grep -q 'serial_comm.h' "$work/$name.found"; then
    echo "FAIL: under $place, the test support header was reported:"
    grep 'serial_comm.h' "$work/$name.found"
    fail=1
  fi
  if ! cmp -s "$work/$first.found" "$work/$name.found" ||
     ! cmp -s "$work/$first.status" "$work/$name.status"; then
    echo "FAIL: under $place the analysis differs from ${places[0]}:"
    diff "$work/$first.found" "$work/$name.found" || true
    fail=1
  fi
done
[ $fail = 0 ] && echo "analysis: the same findings in all ${#places[@]} places"
exit $fail
