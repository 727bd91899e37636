#!/usr/bin/env bash
# The Wine test rig of one build tree: a headless prefix, COM ports mapped onto virtual
# null-modem pairs (socat), and the modem-status shim. Test scaffolding, not the library.
#
#   rig.sh start BUILD   make the prefix if needed, start the pairs and the wine server
#   rig.sh stop BUILD    end every process `start` began (by PID) and the prefix's server
#   rig.sh run BUILD PROGRAM.exe ARGS...   run a Windows program in the prefix
#   rig.sh prefix BUILD  make the prefix if needed (for programs that need no ports)
#   rig.sh cues BUILD PROGRAM.exe ARGS...  run it as `run` does, and end or restore null-modem
#                                          pairs when it asks (see serve_cues)
#   rig.sh pair-stop BUILD N     end null-modem pair N's process, as an unplugged adapter
#   rig.sh pair-start BUILD N    and make the pair anew
#
# Library side COM1..COM10, device side COM(n+10): COM1<->COM11 ... COM10<->COM20.
# COM21 names a directory (a port with no device), COM22 /dev/null (a device that is no tty).
# COM110 is a second name of COM10's end (a number past 99); so are COM300 and COM4096, past the
# COM255 that Wine's mount manager maps: links of their own in dosdevices, which it leaves alone.
# A small program holds the desktop open while the rig runs (desktop_keeper.c).
set -euo pipefail

cmd=${1:?usage: rig.sh start|stop|run BUILD ...}
build=$(cd "${2:?build directory}" && pwd)
shift 2
here=$(cd "$(dirname "$0")" && pwd)
rig=$build/rig
export WINEPREFIX=$rig/prefix
export WINEDEBUG=${WINEDEBUG:--all}
# A crashing program ends at once instead of waiting in the debugger; RIG_DEBUG=1 keeps it.
crash=";winedbg.exe=d"
[ "${RIG_DEBUG:-0}" = 1 ] && crash=""
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d$crash"
pairs="1:11 2:12 3:13 4:14 5:15 6:16 7:17 8:18 9:19 10:20"

port_map() {
  local p a b
  for p in $pairs; do
    a=${p%:*} b=${p#*:}
    echo "COM$a=$rig/dev/com$a"
    echo "COM$b=$rig/dev/com$b"
  done
  echo "COM21=$rig/nodevice"
  echo "COM22=/dev/null"
  echo "COM110=$rig/dev/com10"
}

build_shim() {
  local src=$here/modem_shim.c out
  for arch in x86_64 i686; do
    out=$rig/shim/$arch/modem_shim.so
    if [ ! -f "$out" ] || [ "$src" -nt "$out" ]; then
      mkdir -p "$(dirname "$out")"
      if [ $arch = i686 ]; then flag=-m32; else flag=-m64; fi
      gcc $flag -shared -fPIC -O2 -o "$out" "$src" -ldl
    fi
  done
}

build_keeper() {
  local src=$here/desktop_keeper.c out=$rig/desktop_keeper.exe
  if [ ! -f "$out" ] || [ "$src" -nt "$out" ]; then
    i686-w64-mingw32-gcc -std=c99 -O2 -Wall -Wextra -Werror -o "$out" "$src"
  fi
}

ensure_prefix() {
  local map
  map=$(port_map)
  if [ -f "$WINEPREFIX/.talvor-ports" ] && [ "$(cat "$WINEPREFIX/.talvor-ports")" = "$map" ]; then
    return
  fi
  mkdir -p "$rig/dev" "$rig/nodevice"
  echo "rig: making the Wine prefix $WINEPREFIX" >&2
  wineboot -i >"$rig/wineboot.log" 2>&1
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >>"$rig/wineboot.log" 2>&1
  local line
  while IFS= read -r line; do
    wine reg add 'HKLM\Software\Wine\Ports' /v "${line%%=*}" /d "${line#*=}" /f \
      >>"$rig/wineboot.log" 2>&1
  done <<<"$map"
  wineserver -w
  echo "$map" >"$WINEPREFIX/.talvor-ports"
}

# wait_for FILE WHAT: until FILE exists, at most 20 s.
wait_for() {
  local deadline=$((SECONDS + 20))
  while [ ! -e "$1" ]; do
    if [ $SECONDS -ge $deadline ]; then
      echo "rig: $2 did not come up" >&2
      return 1
    fi
    sleep 0.05
  done
}

# Pair n's socat is line n of $rig/pids (the pairs start first, in order).
start_pair() {  # N
  local n=$1 a=$1 b=$(($1 + 10)) pid
  rm -f "$rig/dev/com$a" "$rig/dev/com$b"
  socat pty,raw,echo=0,link="$rig/dev/com$a",ignoreeof \
        pty,raw,echo=0,link="$rig/dev/com$b",ignoreeof </dev/null >>"$rig/socat.log" 2>&1 &
  pid=$!
  sed -i "${n}s/.*/$pid/" "$rig/pids"
  wait_for "$rig/dev/com$a" "null-modem pair $n" && wait_for "$rig/dev/com$b" "null-modem pair $n"
}

# Ends pair n's process, as an unplugged adapter ends a port: both of its ptys go.
stop_pair() {  # N
  local pid deadline=$((SECONDS + 10))
  pid=$(sed -n "${1}p" "$rig/pids")
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || return 1
  while kill -0 "$pid" 2>/dev/null; do
    if [ $SECONDS -ge $deadline ]; then kill -9 "$pid" 2>/dev/null; break; fi
    sleep 0.05
  done
}

# While the program runs: a file cue-stop-N or cue-start-N that it makes in $TALVOR_RIG/cues
# ends or restores pair N; cue-away-N ends it too and points COMN's link at a directory, so
# that opening the port fails in CreateFile as with an adapter pulled on Windows (start-N
# makes the pair and the link anew). The cue is then renamed ack-ACTION-N. Pairs the program
# left ended are restored when it is done.
serve_cues() {  # PID
  local cue name n stopped=" "
  while kill -0 "$1" 2>/dev/null; do
    for cue in "$rig/cues"/cue-*; do
      [ -e "$cue" ] || continue
      name=${cue##*/cue-}
      n=${name##*-}
      case $name in
        stop-[0-9]*) stop_pair "$n" && stopped="$stopped$n " ;;
        start-[0-9]*) start_pair "$n" && stopped=${stopped/ $n / } ;;
        away-[0-9]*)
          stop_pair "$n" || true
          ln -sfn "$rig/nodevice" "$rig/dev/com$n" &&
            { [[ $stopped == *" $n "* ]] || stopped="$stopped$n "; } ;;
        *) echo "rig: unknown cue $name" >&2; rm -f "$cue"; continue ;;
      esac && mv "$cue" "$rig/cues/ack-$name"
    done
    sleep 0.02
  done
  for n in $stopped; do start_pair "$n"; done
}

stop() {
  if [ -f "$rig/pids" ]; then
    local pid
    while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$rig/pids"
    local deadline=$((SECONDS + 5))
    while read -r pid; do
      while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
      kill -9 "$pid" 2>/dev/null || true
    done <"$rig/pids"
    rm -f "$rig/pids"
  fi
  [ -d "$WINEPREFIX" ] && wineserver -k >>"$rig/wineserver.log" 2>&1 || true
}

case $cmd in
start)
  stop
  build_shim
  build_keeper
  ensure_prefix
  mkdir -p "$rig/dev"
  : >"$rig/pids"
  for p in $pairs; do
    a=${p%:*} b=${p#*:}
    rm -f "$rig/dev/com$a" "$rig/dev/com$b"
    socat pty,raw,echo=0,link="$rig/dev/com$a",ignoreeof \
          pty,raw,echo=0,link="$rig/dev/com$b",ignoreeof </dev/null >>"$rig/socat.log" 2>&1 &
    echo $! >>"$rig/pids"
  done
  for p in $pairs; do
    wait_for "$rig/dev/com${p%:*}" "null-modem pair $p"
    wait_for "$rig/dev/com${p#*:}" "null-modem pair $p"
  done
  for n in 300 4096; do ln -sfn "$rig/dev/com10" "$WINEPREFIX/dosdevices/com$n"; done
  wineserver -p >>"$rig/wineserver.log" 2>&1
  # Start the prefix's services now, with their output in a log: started by a test, they
  # would inherit its output pipe and keep the test runner waiting for it to close.
  wine wineboot </dev/null >>"$rig/wineserver.log" 2>&1
  rm -f "$rig/desktop-ready"
  (cd "$rig" && exec wine ./desktop_keeper.exe desktop-ready) </dev/null \
    >>"$rig/wineserver.log" 2>&1 &
  echo $! >>"$rig/pids"
  wait_for "$rig/desktop-ready" "the desktop"
  ;;
stop)
  stop
  ;;
prefix)
  ensure_prefix
  ;;
run)
  # Tests that re-point a port for a moment find its link under $TALVOR_RIG/dev.
  export TALVOR_RIG=$rig
  export LD_PRELOAD="$rig/shim/\$PLATFORM/modem_shim.so"
  exec wine "$@"
  ;;
cues)
  export TALVOR_RIG=$rig TALVOR_CUES=$rig/cues
  rm -rf "$rig/cues"
  mkdir -p "$rig/cues"
  LD_PRELOAD="$rig/shim/\$PLATFORM/modem_shim.so" wine "$@" &
  program=$!
  serve_cues $program
  wait $program
  ;;
pair-stop)
  stop_pair "${1:?pair number}"
  ;;
pair-start)
  start_pair "${1:?pair number}"
  ;;
*)
  echo "rig.sh: unknown command $cmd" >&2
  exit 2
  ;;
esac
