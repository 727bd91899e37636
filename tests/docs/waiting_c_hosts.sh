#!/usr/bin/env bash
# Every C program of docs/waiting.md, taken out as a reader copies it, must compile without a
# warning against talvor.h and link against the import library.
#   waiting_c_hosts.sh CC waiting.md INCLUDE_DIR IMPORT_LIBRARY OUT_DIR
set -euo pipefail
cc=${1:?C compiler} page=${2:?waiting.md} include=${3:?include folder}
library=${4:?import library} out=${5:?output folder}
mkdir -p "$out"
rm -f "$out"/host-*.c
awk -v out="$out" '/^```c$/ { n++; inside = 1; next }
     inside && /^```/ { inside = 0; next }
     inside { print > (out "/host-" n ".c") }' "$page"
count=$(find "$out" -name 'host-*.c' | wc -l)
[ "$count" -ge 2 ] || { echo "FAIL: $page has $count \`\`\`c blocks, 2 expected"; exit 1; }
for c in "$out"/host-*.c; do
  "$cc" -std=c99 -Wall -Wextra -Werror -pedantic -I "$include" "$c" "$library" -o "${c%.c}.exe"
done
echo "ok: the $count C programs of $page build"
