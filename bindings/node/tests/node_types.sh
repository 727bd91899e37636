#!/usr/bin/env bash
# Compiles node_types_check.ts with TypeScript (--strict, checking every declaration file)
# against the index.d.ts of the talvor package installed in CONSUMER.
#
#   node_types.sh CONSUMER TYPESCRIPT
#
# TYPESCRIPT: the folder scripts/clients.sh makes, node_modules/ with typescript and
# @types/node. Exits with 77 (the test is skipped) and the reason when something is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
consumer=${1:?CONSUMER} typescript=${2:?TYPESCRIPT}
skip() { echo "SKIP: $*"; exit 77; }
command -v node >/dev/null || skip "node not found (scripts/setup.sh installs npm, and node with it)"
tsc=$typescript/node_modules/typescript/bin/tsc
[ -f "$tsc" ] || skip "$tsc not found (scripts/clients.sh fetches it)"
[ -f "$consumer/node_modules/talvor/index.d.ts" ] || skip "no installed package in $consumer"
cp "$here/node_types_check.ts" "$consumer/"
node "$tsc" --version
node "$tsc" --strict --noEmit --target es2020 --module commonjs --moduleResolution node \
  --typeRoots "$typescript/node_modules/@types" --types node "$consumer/node_types_check.ts"
echo "ok: node_types_check.ts compiles against the installed index.d.ts"
