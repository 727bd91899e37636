#!/usr/bin/env bash
# Set-up, build, and every test: both architectures under Wine, side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/clients.sh || echo "test: the Node.js and .NET runtimes could not be fetched; their tests will be skipped"
./scripts/fpc.sh || echo "test: Free Pascal's Windows units could not be built; the Pascal tests will be skipped"
./scripts/build.sh
status=0
# clang-tidy, cppcheck and the layout check; about half a minute on 15 CPUs.
./scripts/analyse.sh || status=1
pids=()
for arch in x86 x64; do
  (cd build/$arch && ctest --output-on-failure --timeout 600 >ctest.log 2>&1) &
  pids+=($!)
done
for i in 0 1; do
  arch=$([ $i = 0 ] && echo x86 || echo x64)
  if wait "${pids[$i]}"; then r=0; else r=$?; status=1; fi
  echo "== $arch =="
  cat build/$arch/ctest.log
  # Why tests were skipped: they print it, CTest does not show it.
  grep -h '^SKIP: ' build/$arch/Testing/Temporary/LastTest.log 2>/dev/null | sort -u || true
done
# Native sanitizers and fuzzer, then a short stress pass on the same two trees.
./scripts/reliability.sh --quick --no-setup --x86 build/x86 --x64 build/x64 \
  --native build/test-native || status=1
exit $status
