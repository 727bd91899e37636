#!/usr/bin/env bash
# Talvor.dll imports system DLLs only and exports exactly the undecorated names given.
set -euo pipefail
objdump=${1:?objdump}
dll=${2:?Talvor.dll}
shift 2
expected_exports=$(printf '%s\n' "$@" | sort)
status=0

dump=$("$objdump" -p "$dll")
imports=$(echo "$dump" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
allowed='^(kernel32|user32|gdi32|msvcrt|advapi32|ntdll|setupapi)\.dll$'
while read -r name; do
  if ! [[ $name =~ $allowed ]]; then
    echo "FAIL: $dll imports $name, which is not a system DLL"
    status=1
  fi
done <<<"$imports"

exports=$(echo "$dump" | awk '/^\[Ordinal\/Name Pointer\] Table/{t=1;next} t&&/^[ \t]*\[/{print $NF;next} {t=0}' | sort)
if [ "$exports" != "$expected_exports" ]; then
  echo "FAIL: exports differ from the intended list"
  diff <(echo "$expected_exports") <(echo "$exports") || true
  status=1
fi
if [ $status = 0 ]; then
  echo "ok: imports $(echo $imports); exports $(echo $exports)"
fi
exit $status
