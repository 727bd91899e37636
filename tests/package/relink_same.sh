#!/usr/bin/env bash
# A relink of unchanged objects gives the very bytes the build made: nothing of the time of
# the link goes into the DLL. The DLL's own link line, from the build, into a scratch folder.
#   relink_same.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$(cd "$1" && pwd) work=$2
[ -f "$build/build.ninja" ] || { echo "SKIP: not a Ninja tree"; exit 77; }
rm -rf "$work"
mkdir -p "$work"
# The first command of the DLL's edge is the link; post-build steps follow after "&& cd".
line=$(ninja -C "$build" -t commands bin/Talvor.dll | tail -n 1)
link=${line#: && }
link=${link%% && cd *}
case $link in
  *" -o bin/Talvor.dll "*) ;;
  *) echo "FAIL: no link of bin/Talvor.dll in: $link"; exit 1 ;;
esac
# Linked as the build links it, bin/Talvor.dll from the tree's objects, but in the scratch
# folder (the name given to ld is part of what it makes); the import library goes elsewhere.
for entry in "$build"/*; do
  case ${entry##*/} in bin|lib) ;; *) ln -s "$entry" "$work/" ;; esac
done
mkdir -p "$work/bin" "$work/lib"
for entry in "$build"/lib/*; do
  case ${entry##*/} in libTalvor.dll.a|Talvor.lib) ;; *) ln -s "$entry" "$work/lib/" ;; esac
done
sleep 1  # a time stamp in seconds, were there one, would differ now
(cd "$work" && eval "$link")
if cmp -s "$build/bin/Talvor.dll" "$work/bin/Talvor.dll"; then
  echo "relink: the same $(stat -c %s "$work/bin/Talvor.dll") bytes"
else
  echo "FAIL: a relink of the same objects gave another DLL:"
  cmp "$build/bin/Talvor.dll" "$work/bin/Talvor.dll" | head -n 3 || true
  exit 1
fi
