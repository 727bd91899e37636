#!/usr/bin/env bash
# One version everywhere: the macros of talvor.h as a C89, C99 and C++ compiler sees them,
# the VERSIONINFO of the built and of the packaged DLL, and the package's file names.
set -euo pipefail
cc=${1:?C compiler} cxx=${2:?C++ compiler} windres=${3:?windres} header=${4:?talvor.h}
built_dll=${5:?built Talvor.dll} root=${6:?unpacked package} package_dir=${7:?package folder}
name=${8:?package name}
status=0
fail() { echo "FAIL: $*"; status=1; }

macro() { sed -n "s/^#define $1 \(.*\)\$/\1/p" <<<"$2"; }
version=""
for std in "$cc -x c -std=c89" "$cc -x c -std=c99" "$cxx -x c++ -std=c++98" "$cxx -x c++ -std=c++17"; do
  # The header must also compile in each, warnings as errors.
  echo '#include "talvor.h"' | $std -Wall -Wextra -Werror -fsyntax-only -I"$(dirname "$header")" - \
    || fail "talvor.h does not compile with $std"
  macros=$(echo '#include "talvor.h"' | $std -dM -E -I"$(dirname "$header")" -)
  v="$(macro TALVOR_VERSION_MAJOR "$macros").$(macro TALVOR_VERSION_MINOR "$macros").$(macro TALVOR_VERSION_PATCH "$macros")"
  s=$(macro TALVOR_VERSION "$macros")
  [[ $v =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "$std: version macros give '$v'"
  [ "$s" = "\"$v\"" ] || fail "$std: TALVOR_VERSION is $s, the numbers say $v"
  [ -z "$version" ] || [ "$version" = "$v" ] || fail "$std sees $v, another compiler $version"
  version=$v
done
echo "talvor.h: $version"
numbers=${version//./, }

for dll in "$built_dll" "$root/bin/Talvor.dll"; do
  rc=$("$windres" -i "$dll" -O rc)
  grep -q "^ FILEVERSION $numbers, 0\$" <<<"$rc" || fail "$dll: FILEVERSION is not $numbers, 0: $(grep FILEVERSION <<<"$rc")"
  grep -q "^ PRODUCTVERSION $numbers, 0\$" <<<"$rc" || fail "$dll: PRODUCTVERSION is not $numbers, 0"
  for key in FileVersion ProductVersion; do
    grep -q "VALUE \"$key\", \"$version\"" <<<"$rc" || fail "$dll: $key is not \"$version\""
  done
done
cmp -s "$header" "$root/include/talvor.h" || fail "the package's talvor.h differs from $header"

case $name in
  talvor-$version-win32|talvor-$version-win64) ;;
  *) fail "package name $name does not carry $version" ;;
esac
for f in "$name.zip" "$name-debug.zip"; do
  [ -f "$package_dir/$f" ] || fail "no $f in $package_dir"
done
grep -q "^## $version " "$(dirname "$header")/../CHANGELOG.md" || fail "CHANGELOG.md has no section for $version"
[ $status = 0 ] && echo "ok: $version in talvor.h, VERSIONINFO of both DLLs, $name.zip, CHANGELOG.md"
exit $status
