#!/usr/bin/env bash
# Packs the package a second time, in a folder of another name and depth, and compares every
# file of the two packages (NuGet's packaging parts aside, which carry a random name): the
# build must not depend on where it ran.
#
#   reproducible.sh FEED OTHER_FEED OTHER_WORK UNPACKED PACK_ARGS...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
feed=${1:?feed} other=${2:?other feed} work=${3:?other work folder} unpacked=${4:?unpack folder}
shift 4
pack_args=("$@")
version=${pack_args[2]}
[ -f "$feed/Talvor.$version.nupkg" ] || { echo "SKIP: no Talvor.$version.nupkg in $feed (nuget_pack was skipped)"; exit 77; }
"$here/../pack.sh" "${pack_args[0]}" "${pack_args[1]}" "$version" "${pack_args[3]}" "${pack_args[4]}" \
  "$other" "$work/another folder/deeper/pack" >/dev/null
rm -rf "$unpacked"
mkdir -p "$unpacked/a" "$unpacked/b"
(cd "$unpacked/a" && cmake -E tar xf "$feed/Talvor.$version.nupkg")
(cd "$unpacked/b" && cmake -E tar xf "$other/Talvor.$version.nupkg")
files() { (cd "$1" && find . -type f ! -name '*.psmdcp' ! -path './_rels/*' | sort); }
[ "$(files "$unpacked/a")" = "$(files "$unpacked/b")" ] || { echo "FAIL: the two packages hold other files"; exit 1; }
status=0
while read -r f; do
  cmp -s "$unpacked/a/$f" "$unpacked/b/$f" || { echo "FAIL: $f differs between the two builds"; status=1; }
done < <(files "$unpacked/a")
[ $status = 0 ] && echo "ok: the same files, byte for byte, from $work/another folder/deeper/pack"
exit $status
