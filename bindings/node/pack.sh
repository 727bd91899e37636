#!/usr/bin/env bash
# Makes the npm package talvor-VERSION.tgz in OUT from this folder, with each Talvor.dll
# given in the folder of its machine type (win32-x64/, win32-ia32/) and the version of
# include/talvor.h. Prints the tarball's path.
#
#   pack.sh OUT DLL...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:?usage: pack.sh OUT DLL...}
shift
[ $# -ge 1 ] || { echo "pack.sh: no Talvor.dll given" >&2; exit 2; }

# The PE header's machine field says which Node.js can load the DLL.
machine() {
  local pe
  pe=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  case $(od -An -tx2 -j$((pe + 4)) -N2 "$1" | tr -d ' ') in
    8664) echo x64 ;;
    014c) echo ia32 ;;
    *) echo "pack.sh: $1 is neither an x64 nor an x86 DLL" >&2; return 1 ;;
  esac
}

version=$(sed -n 's/^#define TALVOR_VERSION "\(.*\)"$/\1/p' "$root/include/talvor.h")
[ -n "$version" ] || { echo "pack.sh: no TALVOR_VERSION in include/talvor.h" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/package
mkdir "$stage"
cp "$here/index.js" "$here/index.mjs" "$here/index.d.ts" "$here/README.md" "$root/LICENSE" "$stage/"
sed "s/^  \"version\": \"0.0.0\",\$/  \"version\": \"$version\",/" "$here/package.json" >"$stage/package.json"
grep -q "^  \"version\": \"$version\",\$" "$stage/package.json" \
  || { echo "pack.sh: package.json has no version line to set" >&2; exit 1; }
for dll in "$@"; do
  cpu=$(machine "$dll")
  [ ! -e "$stage/win32-$cpu" ] || { echo "pack.sh: two Talvor.dll for $cpu" >&2; exit 1; }
  mkdir "$stage/win32-$cpu"
  cp "$dll" "$stage/win32-$cpu/Talvor.dll"
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
# A cache of its own: packing a folder fetches nothing, and ~/.npm stays as it is.
(cd "$stage" && npm pack --silent --cache "$work/npm" --pack-destination "$out" >/dev/null)
echo "$out/talvor-$version.tgz"
