#!/usr/bin/env bash
# Runs a program in the rig with COM<N> mapped, for that run, to a plain file: a device that
# opens but takes no line settings. The null-modem link is put back afterwards.
#   port_on_file.sh BUILD N PROGRAM.exe ARGS...
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
n=${2:?port number}
shift 2
here=$(cd "$(dirname "$0")" && pwd)
link=$build/rig/dev/com$n
pty=$(readlink "$link")
file=$build/rig/plain-com$n
: >"$file"
ln -sfn "$file" "$link"
trap 'ln -sfn "$pty" "$link"; rm -f "$file"' EXIT
TALVOR_PLAIN_FILE=$file "$here/rig.sh" run "$build" "$@"
