#!/usr/bin/env bash
# Benchmarks of Talvor.dll against a hand-written baseline, both architectures side by side,
# each in its own build tree and Wine rig; prints one table per architecture.
#   scripts/bench.sh [--quick]
# TALVOR_BENCH_BUILD sets the build trees' prefix (default build/bench: build/bench-x86, -x64).
# TALVOR_BENCH_DLL=DIR measures DIR/x86/Talvor.dll and DIR/x64/Talvor.dll (another version, built
# elsewhere) in place of the trees' own, with the same host, device and baseline programs.
# Figures only: nothing here fails on a time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
mode=""
[ "${1:-}" = --quick ] && mode=quick
prefix=${TALVOR_BENCH_BUILD:-build/bench}
started=$SECONDS
load=$(cut -d' ' -f1-3 /proc/loadavg)

./scripts/setup.sh
for arch in x86 x64; do
  case $arch in
    x86) toolchain=cmake/toolchain-mingw-i686.cmake ;;
    x64) toolchain=cmake/toolchain-mingw-x86_64.cmake ;;
  esac
  b=$prefix-$arch
  if [ ! -f $b/CMakeCache.txt ]; then
    cmake -S . -B $b -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      -DCMAKE_TOOLCHAIN_FILE=$toolchain >/dev/null
  fi
  cmake --build $b --target Talvor bench_device bench_talvor_host bench_baseline bench_net >$b/bench-build.log 2>&1 \
    || { tail -n 30 $b/bench-build.log; exit 1; }
  if [ -n "${TALVOR_BENCH_DLL:-}" ]; then
    cp "$TALVOR_BENCH_DLL/$arch/Talvor.dll" $b/bin/Talvor.dll
  fi
done

# The wineserver of a prefix serves every Win32 call that crosses threads; its CPU is
# reported beside each throughput figure. Its socket directory is named by the prefix's
# device and inode.
server_pid() {
  local id p
  id=$(stat -c '%d %i' "$1/rig/prefix" | awk '{printf "server-%x-%x", $1, $2}')
  for p in $(pgrep wineserver || true); do
    case $(readlink /proc/$p/cwd 2>/dev/null) in */$id) echo $p; return ;; esac
  done
}

stop_rigs() {
  for arch in x86 x64; do
    tests/rig/rig.sh stop $prefix-$arch >/dev/null 2>&1 || true
    # The next run builds the trees' own library again.
    [ -z "${TALVOR_BENCH_DLL:-}" ] || rm -f $prefix-$arch/bin/Talvor.dll
  done
}
trap stop_rigs EXIT

pids=()
for arch in x86 x64; do
  (
    b=$root/$prefix-$arch
    tests/rig/rig.sh start $b >$b/bench-rig.log 2>&1
    cd $b/bin
    BENCH_WINESERVER_PID=$(server_pid $b) \
      "$root/tests/rig/rig.sh" run $b bench_device.exe bench_talvor_host.exe bench_baseline.exe \
      $arch $mode >$b/bench.txt 2>$b/bench-err.log
    # Network devices beside a COM port of the same rig, the servers on loopback.
    {
      echo "  7. network devices: turnaround \"[1S]\" -> \"[1A]\" and delivery latency, device"
      echo "     write -> TalvorWaitMsg, beside COM1 in the same process"
      python3 "$root/tests/net/net_rig.py" $b bench_net.exe
    } >>$b/bench.txt 2>>$b/bench-err.log
  ) &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait $p || status=1; done

echo "Talvor.dll benchmark: scripts/bench.sh $*${TALVOR_BENCH_DLL:+ (Talvor.dll from $TALVOR_BENCH_DLL)}"
echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(wine --version 2>/dev/null), $(date -u '+%Y-%m-%d %H:%M UTC'), load $load at start"
echo "both architectures ran at the same time, each on its own prefix and null-modem pairs"
for arch in x86 x64; do
  echo
  cat $prefix-$arch/bench.txt
  [ -s $prefix-$arch/bench-err.log ] && grep -v '^bench: bench_' $prefix-$arch/bench-err.log | grep . | sed 's/^/  note: /' || true
done
echo
echo "(took $((SECONDS - started)) s)"
exit $status
