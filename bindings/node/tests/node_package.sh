#!/usr/bin/env bash
# Packs the npm package as the packaging command does, checks the tarball, and installs it
# into an empty folder the way a user would (npm install FILE), offline: koffi comes from the
# tarballs scripts/clients.sh keeps. The folder then holds node_modules/ and the scripts
# that use the package, for Node.js for Windows under Wine.
#
#   node_package.sh OUT ARCH KOFFI_VERSION TARBALLS DLL [OTHER_DLL]
#
# ARCH: x64 or x86, the Node.js that will run it. OTHER_DLL, the other architecture's DLL,
# goes into the package too when it exists (scripts/build.sh makes both trees).
# Exits with 77 (the test is skipped) and the reason when npm or the tarballs are missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${1:?OUT} arch=${2:?ARCH} koffi=${3:?KOFFI_VERSION} tarballs=${4:?TARBALLS} dll=${5:?DLL}
other=${6:-}
dll=$(realpath "$dll")
out=$(realpath -m "$out")
status=0
fail() { echo "FAIL: $*"; status=1; }
skip() { echo "SKIP: $*"; exit 77; }

case $arch in
  x64) cpu=x64 other_cpu=ia32 ;;
  x86) cpu=ia32 other_cpu=x64 ;;
  *) echo "node_package.sh: ARCH is x64 or x86" >&2; exit 2 ;;
esac
command -v npm >/dev/null || skip "npm not found (scripts/setup.sh installs it)"
for t in koffi-$koffi.tgz koromix-koffi-win32-$cpu-$koffi.tgz; do
  [ -f "$tarballs/$t" ] || skip "$tarballs/$t not found (scripts/clients.sh fetches it)"
done
version=$(sed -n 's/^#define TALVOR_VERSION "\(.*\)"$/\1/p' "$root/include/talvor.h")

dlls=("$dll")
if [ -n "$other" ] && [ -f "$other" ]; then
  dlls+=("$other")
else
  echo "note: no $other_cpu Talvor.dll at '$other'; the package holds only the $cpu one"
fi
rm -rf "$out"
mkdir -p "$out/pack" "$out/consumer"
tarball=$("$root/bindings/node/pack.sh" "$out/pack" "${dlls[@]}")
[ "$(basename "$tarball")" = "talvor-$version.tgz" ] || fail "tarball $tarball does not carry $version"
echo "packed $(basename "$tarball"): $(stat -c %s "$tarball") bytes"

# What the registry would show: name, version, platform, and koffi pinned to one version.
tar -xzf "$tarball" -C "$out/pack"
meta=$(node -e '
const p = require(process.argv[1]);
console.log([p.name, p.version, p.main, p.types, JSON.stringify(p.exports), String(p.os),
  String(p.cpu), JSON.stringify(p.dependencies)].join(" "));' "$out/pack/package/package.json")
exports='{".":{"types":"./index.d.ts","import":"./index.mjs","require":"./index.js"},"./package.json":"./package.json"}'
# No os or cpu: a Linux or macOS machine (CI, a TypeScript build) installs it too.
expected="talvor $version index.js index.d.ts $exports undefined undefined {\"koffi\":\"$koffi\"}"
[ "$meta" = "$expected" ] || fail "package.json says '$meta', not '$expected'"
files=$(cd "$out/pack/package" && find . -type f | sort | xargs)
expected_files="./LICENSE ./README.md ./index.d.ts ./index.js ./index.mjs ./package.json ./win32-$cpu/Talvor.dll"
cmp -s "$dll" "$out/pack/package/win32-$cpu/Talvor.dll" || fail "win32-$cpu/Talvor.dll is not $dll"
if [ ${#dlls[@]} = 2 ]; then
  expected_files+=" ./win32-$other_cpu/Talvor.dll"
  cmp -s "$other" "$out/pack/package/win32-$other_cpu/Talvor.dll" \
    || fail "win32-$other_cpu/Talvor.dll is not $other"
fi
expected_files=$(tr ' ' '\n' <<<"$expected_files" | sort | xargs)
[ "$files" = "$expected_files" ] || fail "the tarball holds '$files', not '$expected_files'"

# As on any Linux or macOS machine: installed without --force, required and imported without
# a fault, and open() says why it cannot work.
mkdir "$out/linux"
cp "$here/node_esm_check.mjs" "$out/linux/"
(cd "$out/linux" &&
  npm install --offline --no-audit --no-fund --no-package-lock --ignore-scripts --loglevel=error \
    --cache "$out/npm-cache" "$tarball" "$tarballs/koffi-$koffi.tgz") || fail "npm install on $(uname -s)"
got=$(cd "$out/linux" && node -e '
const talvor = require("talvor");
try { talvor.open(4); console.log("opened"); } catch (e) { console.log(e.code, talvor.has("TalvorOpen")); }' 2>&1) ||
  fail "require of talvor on $(uname -s): $got"
[ "$got" = "ETALVORPLATFORM false" ] ||
  fail "open() and has() on $(uname -s) gave '$got', not 'ETALVORPLATFORM false'"
got=$(cd "$out/linux" && node node_esm_check.mjs 2>&1) || fail "node_esm_check.mjs on $(uname -s): $got"
echo "$(uname -s): $got"

# For Node.js for Windows: koffi's binary for Windows beside it, which npm 9 (it ignores --os
# and --cpu) installs on Linux only when forced.
cd "$out/consumer"
npm install --offline --no-audit --no-fund --no-package-lock --ignore-scripts --force \
  --loglevel=error --cache "$out/npm-cache" \
  "$tarball" "$tarballs/koffi-$koffi.tgz" "$tarballs/koromix-koffi-win32-$cpu-$koffi.tgz"
installed=node_modules/talvor
for f in "$installed/index.js" "$installed/index.d.ts" "node_modules/koffi/package.json" \
         "node_modules/@koromix/koffi-win32-$cpu/package.json"; do
  [ -f "$f" ] || fail "the install has no $f"
done
cmp -s "$dll" "$installed/win32-$cpu/Talvor.dll" || fail "the installed win32-$cpu/Talvor.dll is not $dll"
got=$(node -p 'require("./node_modules/koffi/package.json").version')
[ "$got" = "$koffi" ] || fail "koffi $got was installed, not $koffi"
cp "$here/node_consumer.js" "$here/node_api_check.js" "$here/node_status_layout.js" \
  "$here/node_esm_check.mjs" "$here/node_behaviour.js" .
[ $status = 0 ] && echo "ok: talvor-$version.tgz installed into $out/consumer for $cpu"
exit $status
