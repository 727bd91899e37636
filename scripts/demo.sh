#!/usr/bin/env bash
# Set-up, build, and the live demo: talvor-sim plays a device on COM11, talvor-monitor hosts
# Talvor.dll on COM1, wired by a virtual null-modem pair in the build tree's Wine prefix.
# Midway the pair's process is ended, as an unplugged USB adapter ends a port, and made anew
# a few seconds later: the monitor reports the device gone, and the library (TalvorSetReconnect,
# the monitor's --reconnect) reopens the port by itself once it is back; the host does nothing.
#
# TALVOR_DEMO_TREES="build/a build/b": use these configured trees (built here, the last one
# runs the demo) instead of scripts/build.sh's build/x86 and build/x64.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

./scripts/setup.sh
if [ -n "${TALVOR_DEMO_TREES:-}" ]; then
  read -r -a trees <<<"$TALVOR_DEMO_TREES"
  for t in "${trees[@]}"; do cmake --build "$t" | grep -vE '^\[[0-9]+/[0-9]+\] ' || true; done
else
  ./scripts/build.sh
  trees=(build/x86 build/x64)
fi
tree=$(cd "${trees[${#trees[@]}-1]}" && pwd)
rig=$root/tests/rig/rig.sh
prefix=$tree/rig/prefix
work=$(mktemp -d)
pids=()

# Processes of this demo's prefix: its null-modem pairs and its Wine processes.
leftovers() {
  local pid
  pgrep -f "$tree/rig/dev/com" || true
  for pid in $(pgrep -f 'wine|\.exe' || true); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$prefix"; then
      echo "$pid"
    fi
  done
}

cleanup() {
  local status=$?
  trap "" INT TERM  # a second Ctrl+C must not cut the clean-up short
  trap - EXIT
  exec 3>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  "$rig" stop "$tree" || true
  local deadline=$((SECONDS + 15))
  while [ -n "$(leftovers)" ] && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
  if [ -n "$(leftovers)" ]; then
    echo "demo: still running:"; ps -o pid,args -p "$(leftovers | paste -sd,)" || true
    status=1
  else
    echo "demo: every process it started has ended"
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap 'echo; echo "demo: interrupted"; exit 130' INT TERM

# Waits until FILE holds TEXT, for at most SECONDS.
wait_for() {
  local deadline=$((SECONDS + $3))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || { echo "demo: no \"$2\" within $3 s" >&2; return 1; }
    sleep 0.1
  done
}

echo "== wiring COM1 <-> COM11 (and the other pairs of the rig) in $prefix"
"$rig" start "$tree"

echo "== talvor-monitor (the host, Talvor.dll) on COM1; talvor-sim (the device) on COM11"
mkfifo "$work/host-input"
"$rig" run "$tree" "$tree/bin/talvor-monitor.exe" --reconnect 1 <"$work/host-input" \
  > >(tee "$work/host.log" | sed -u 's/^/  host   | /') 2>&1 &
host=$!
pids+=($host)
# The monitor's standard input, opened once the monitor reads it; closing it ends the monitor.
# Nothing started later may hold a copy (3>&-), or the end of input would never come.
exec 3>"$work/host-input"
wait_for "$work/host.log" "COM1 open" 60

# device LOG ARGS...: talvor-sim on COM11 in the background; its process id in $sim.
device() {
  local log=$1
  shift
  rm -f "$log"
  "$rig" run "$tree" "$tree/bin/talvor-sim.exe" -p 11 --wait-link "$@" 3>&- \
    > >(exec 3>&-; tee "$log" | sed -u 's/^/  device | /') 2>&1 &
  sim=$!
  pids+=($sim)
}

device "$work/device.log" -k 1000 -t 2000 -f "[T 21.5C]" -f "[P 1013hPa]" -f "[T 21.6C]" \
  -f "[H 45%]" -f "[STATUS OK]" -g 1300 -e "[HELLO DEVICE]" -e "[SET RATE 2]" -d 8000 -l 300

# The host's messages, typed into the monitor's standard input once the link is up.
wait_for "$work/device.log" "link up" 30
sleep 2.5
echo "[HELLO DEVICE]" >&3
sleep 2
echo "[SET RATE 2]" >&3

sim_status=0
wait "$sim" || sim_status=$?

echo "== the device goes away: the null-modem pair's process is ended, as an unplugged adapter"
"$rig" pair-stop "$tree" 1 3>&-
wait_for "$work/host.log" "COM1 device gone" 10
sleep 3  # the library tries to reopen COM1 every second meanwhile; the port stays "gone"
echo "== the device comes back: the pair is made anew; no call of the host's reopens it"
"$rig" pair-start "$tree" 1 3>&-
wait_for "$work/host.log" "COM1 open again" 10

device "$work/device2.log" -k 1000 -t 2000 -f "[BACK]" -f "[T 21.7C]" -g 1000 \
  -e "[HELLO AGAIN]" -d 4000 -l 300
wait_for "$work/device2.log" "link up" 30
sleep 1
echo "[HELLO AGAIN]" >&3
sim2_status=0
wait "$sim" || sim2_status=$?
[ $sim_status -ne 0 ] || sim_status=$sim2_status
echo "?" >&3  # the monitor's status line, before the end prints it once more
exec 3>&-  # end of input: the monitor closes COM1 and ends
deadline=$((SECONDS + 30))
while kill -0 "$host" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
sleep 0.2  # the last lines through the output filters

echo
if [ $sim_status -eq 0 ]; then
  echo "== the device saw every keep-alive answered and the host's messages arrive, before it"
  echo "   went away and after it came back"
else
  echo "== the device reported a problem (status $sim_status): see its summary above"
fi
echo "== built files"
for t in "${trees[@]}"; do
  t=$(cd "$t" && pwd)
  echo "  $t/bin/Talvor.dll"
  echo "  $t/lib/libTalvor.dll.a (mingw import library)"
  [ -f "$t/lib/Talvor.lib" ] && echo "  $t/lib/Talvor.lib (MSVC import library)"
  echo "  $t/bin/talvor-sim.exe, $t/bin/talvor-monitor.exe"
done
echo "  header: $root/include/talvor.h"
echo "  (cmake --install TREE --prefix DIR lays them out as DIR/bin, DIR/lib, DIR/include)"
exit $sim_status
