#!/usr/bin/env bash
# Unpacks the package and its debug zip into an empty folder and checks what a user gets:
# the files, the documentation and its links, the checksums, a stripped DLL that still exports
# every name, import libraries that carry them, and a debug file the DLL's debug link names.
set -euo pipefail
cmake=${1:?cmake} objdump=${2:?objdump} objcopy=${3:?objcopy} package_dir=${4:?package folder}
name=${5:?package name} unpacked=${6:?unpack folder} check_dll=${7:?check_dll.sh}
shift 7
status=0
fail() { echo "FAIL: $*"; status=1; }

(cd "$package_dir" && sha256sum -c SHA256SUMS) || fail "SHA256SUMS does not match the zips"
for zip in $name.zip $name-debug.zip; do
  grep -q "  $zip\$" "$package_dir/SHA256SUMS" || fail "SHA256SUMS does not list $zip"
done

rm -rf "$unpacked"
mkdir -p "$unpacked"
(cd "$unpacked" && "$cmake" -E tar xf "$package_dir/$name.zip")
root=$unpacked/$name
[ -d "$root" ] || { echo "FAIL: $name.zip has no top folder $name"; exit 1; }

expected="bin/Talvor.dll bin/talvor-sim.exe bin/talvor-monitor.exe
lib/Talvor.lib lib/libTalvor.dll.a include/talvor.h
lib/cmake/Talvor/TalvorConfig.cmake lib/cmake/Talvor/TalvorConfigVersion.cmake
examples/c/CMakeLists.txt examples/c/talvor_host.c examples/c/talvor_console.c README.md LICENSE CHANGELOG.md
bindings/pascal/Talvor.pas bindings/pascal/TalvorPorts.pas examples/pascal/talvor_host.pas"
for f in $expected; do
  [ -f "$root/$f" ] || fail "$name.zip lacks $f"
done
# Nothing of the project's own tests, nor the debug file, goes into the main zip.
extra=$(cd "$root" && find . -path ./examples/tests -o -path ./examples/CMakeLists.txt \
  -o -name '*.debug' -o -name '*_test*.exe')
[ -z "$extra" ] || fail "$name.zip holds files it should not: $extra"

# The documentation as in the source, every page of it, and no link in it that leads out of
# the package (to a file of the source tree that the zip does not hold).
source=$(cd "$(dirname "$0")/../.." && pwd)
[ -d "$root/docs" ] || fail "$name.zip has no docs/"
if ! differs=$(diff -r "$source/docs" "$root/docs" 2>&1); then
  fail "the docs/ of $name.zip differ from the source's: $differs"
fi
python3 "$source/tests/docs/check_links.py" "$root" || fail "links in $name.zip are broken"

dll=$root/bin/Talvor.dll
dump=$("$objdump" -h "$dll")
if grep -q '\.debug_' <<<"$dump"; then fail "the packaged Talvor.dll still has debug sections"; fi
grep -q '\.gnu_debuglink' <<<"$dump" || fail "the packaged Talvor.dll has no debug link"
"$check_dll" "$objdump" "$dll" "$@" || status=1
# Both import libraries carry every export (on x86 by the decorated name, __imp__TalvorOpen@4).
nm=${objdump%objdump}nm
for lib in lib/Talvor.lib lib/libTalvor.dll.a; do
  symbols=$("$nm" "$root/$lib" 2>/dev/null || true)
  for export in "$@"; do
    grep -Eq "__imp__?$export(@[0-9]+)?\$" <<<"$symbols" || fail "$lib does not import $export"
  done
done

(cd "$unpacked" && "$cmake" -E tar xf "$package_dir/$name-debug.zip")
debug=$root/bin/Talvor.dll.debug
if [ -f "$debug" ]; then
  "$objdump" -h "$debug" | grep -q '\.debug_info' || fail "Talvor.dll.debug holds no debug information"
  "$objcopy" --dump-section .gnu_debuglink="$unpacked/debuglink" "$dll" "$unpacked/scratch.dll"
  # The link is the file's name, padding and the CRC-32 of the file a debugger accepts.
  link=$(python3 -c 'import sys, struct, zlib
d = open(sys.argv[1], "rb").read()
same = struct.unpack("<I", d[-4:])[0] == zlib.crc32(open(sys.argv[2], "rb").read())
print(d.split(b"\0")[0].decode(), "crc-ok" if same else "crc-differs")' "$unpacked/debuglink" "$debug")
  [ "$link" = "Talvor.dll.debug crc-ok" ] || fail "debug link: $link (expected Talvor.dll.debug crc-ok)"
  rm -f "$unpacked/debuglink" "$unpacked/scratch.dll"
else
  fail "$name-debug.zip does not unpack to bin/Talvor.dll.debug beside the DLL"
fi

echo "sizes (bytes): Talvor.dll $(stat -c %s "$dll"), Talvor.dll.debug $(stat -c %s "$debug" 2>/dev/null || echo -)," \
  "$name.zip $(stat -c %s "$package_dir/$name.zip"), $name-debug.zip $(stat -c %s "$package_dir/$name-debug.zip")"
[ $status = 0 ] && echo "ok: $name.zip and $name-debug.zip"
exit $status
