#!/usr/bin/env bash
# The C host on README's front page, taken out of README as a reader copies it, must compile
# without a warning against talvor.h and link against the import library.
#   readme_c_host.sh CC README.md INCLUDE_DIR IMPORT_LIBRARY OUT_DIR
set -euo pipefail
cc=${1:?C compiler} readme=${2:?README.md} include=${3:?include folder}
library=${4:?import library} out=${5:?output folder}
mkdir -p "$out"
# The first ```c block after the heading "## A minimal C host".
awk '/^## A minimal C host/ { section = 1; next }
     /^## / { section = 0 }
     section && !done && /^```c$/ { inside = 1; next }
     inside && /^```/ { inside = 0; done = 1 }
     inside { print }' "$readme" >"$out/host.c"
[ -s "$out/host.c" ] || { echo "FAIL: README.md has no \`\`\`c block under \"## A minimal C host\""; exit 1; }
# What the front page promises to show.
for name in LoadSetDll TalvorOpen WM_HOST_MSG_ARRIVED TalvorGetMsg TalvorSendMsg TalvorClose; do
  grep -q "\<$name\>" "$out/host.c" || { echo "FAIL: README's C host does not use $name"; exit 1; }
done
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic -I "$include" "$out/host.c" "$library" \
  -o "$out/host.exe"
echo "ok: README's C host ($(wc -l <"$out/host.c") lines) builds: $out/host.exe"
