#!/usr/bin/env bash
# Reliability run: the queue and frame logic natively under ASan+UBSan and TSan, the frame
# assembler's fuzzer for a bounded time, then for both architectures under Wine: load, churn,
# device faults, bad input and unload with every port open. Ends with a summary table; the
# exit status is non-zero when anything failed.
#
#   scripts/reliability.sh [--quick] [--no-setup] [--x86 DIR] [--x64 DIR] [--native PREFIX]
#                          [--fuzz-seconds N] [--serial] [--steps "native load churn fault bad unload"]
#
# --quick      shorter traffic runs and one fault port (for the test command)
# --x86/--x64  mingw build trees to use (default build/rel-x86, build/rel-x64; configured when
#              missing); their Wine rigs are started and stopped here
# --native     prefix of the native trees: PREFIX-asan, PREFIX-tsan, PREFIX-fuzz
#              (default build/native)
# --serial     one architecture after the other (default: side by side)
# --steps      run only these steps (for looking into one; the summary then shows NOT RUN)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

quick=0 setup=1 serial=0
x86=${RELIABILITY_X86:-build/rel-x86}
x64=${RELIABILITY_X64:-build/rel-x64}
native=${RELIABILITY_NATIVE:-build/native}
fuzz_seconds=60
steps="native load churn fault bad unload"
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --no-setup) setup=0 ;;
    --serial) serial=1 ;;
    --x86) x86=$2; shift ;;
    --x64) x64=$2; shift ;;
    --native) native=$2; shift ;;
    --fuzz-seconds) fuzz_seconds=$2; shift ;;
    --steps) steps=$2; shift ;;
    *) echo "reliability.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

if [ $quick = 1 ]; then
  load_seconds=15 churn_seconds=15 fault_ports="5" unload_extra="0" unload_runs=10
else
  load_seconds=60 churn_seconds=60 fault_ports="3 9" unload_extra="0 2" unload_runs=25
fi
mode=$([ $quick = 1 ] && echo quick || echo full)
started=$SECONDS

say() { echo "reliability: $*"; }
abs() { mkdir -p "$1" && (cd "$1" && pwd); }
want() { [[ " $steps " == *" $1 "* ]]; }

if [ $setup = 1 ]; then
  ./scripts/setup.sh || exit 1
fi

# ---- native: sanitizers and fuzzer --------------------------------------------------------

native_asan=$(abs "$native-asan")
native_tsan=$(abs "$native-tsan")
native_fuzz=$(abs "$native-fuzz")
nlog=$native_asan/reliability.log

configure_native() {  # DIR CC CXX cmake-args...
  local dir=$1 cc=$2 cxx=$3
  shift 3
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    CC=$cc CXX=$cxx cmake -S tests/native -B "$dir" -G Ninja "$@" >"$dir/configure.log" 2>&1 ||
      { tail -n 30 "$dir/configure.log"; return 1; }
  fi
  cmake --build "$dir" >"$dir/build.log" 2>&1 || { tail -n 40 "$dir/build.log"; return 1; }
}

native_status() {  # NAME DIR: runs the tree's tests; writes DIR/reliability.status
  local name=$1 dir=$2
  if (cd "$dir" && ctest --output-on-failure --timeout 600 >ctest.log 2>&1); then
    echo "pass $(grep -oE '[0-9]+ tests passed|tests passed, [0-9]+ tests failed out of [0-9]+' \
      "$dir/ctest.log" | tail -n 1)" >"$dir/reliability.status"
  else
    cat "$dir/ctest.log"
    echo "FAIL" >"$dir/reliability.status"
  fi
  say "$name: $(cat "$dir/reliability.status")"
}

run_fuzzer() {
  local dir=$native_fuzz run=$native_fuzz/campaign
  # Fresh copy of the committed corpus; new inputs and crash files stay in the build tree.
  rm -rf "$run"
  mkdir -p "$run/corpus" "$run/artifacts"
  cp tests/native/corpus/assembler/* "$run/corpus/"
  say "fuzzing the frame assembler for ${fuzz_seconds} s"
  local rc=0
  (cd "$run" && timeout -k 10 $((fuzz_seconds + 120)) "$dir/fuzz_assembler" \
      -max_total_time="$fuzz_seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$run/artifacts/" corpus >fuzz.log 2>&1) || rc=$?
  local runs crashes
  runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$run/fuzz.log" | grep -oE '[0-9]+$')
  crashes=$(find "$run/artifacts" -type f | wc -l)
  if [ $rc = 0 ] && [ "$crashes" = 0 ]; then
    echo "pass ${fuzz_seconds} s, ${runs:-?} inputs, 0 crashes" >"$run/status"
  else
    tail -n 40 "$run/fuzz.log"
    echo "FAIL rc=$rc, $crashes artifacts in $run/artifacts" >"$run/status"
  fi
  say "fuzzer: $(cat "$run/status")"
}

native_ok=1
rm -f "$native_asan/reliability.status" "$native_tsan/reliability.status" \
  "$native_fuzz/campaign/status"
want native && {
  configure_native "$native_asan" gcc g++ -DTALVOR_SANITIZE=address,undefined &&
    configure_native "$native_tsan" gcc g++ -DTALVOR_SANITIZE=thread &&
    configure_native "$native_fuzz" clang clang++ -DTALVOR_SANITIZE=address,undefined \
      -DTALVOR_FUZZ=ON
} || native_ok=0
if ! want native; then
  :
elif [ $native_ok = 1 ]; then
  native_status "native ASan+UBSan" "$native_asan"
  native_status "native TSan" "$native_tsan"
  run_fuzzer
else
  for f in "$native_asan/reliability.status" "$native_tsan/reliability.status"; do
    echo "FAIL (build)" >"$f"
  done
  mkdir -p "$native_fuzz/campaign"
  echo "FAIL (build)" >"$native_fuzz/campaign/status"
fi

# ---- under Wine, per architecture ---------------------------------------------------------

# Re-creates a null-modem pair exactly as the rig does, and records its new process.
start_pair() {  # RIG N
  local rig=$1 n=$2 a b pid deadline
  a=$n b=$((n + 10))
  rm -f "$rig/dev/com$a" "$rig/dev/com$b"
  socat pty,raw,echo=0,link="$rig/dev/com$a",ignoreeof \
        pty,raw,echo=0,link="$rig/dev/com$b",ignoreeof </dev/null >>"$rig/socat.log" 2>&1 &
  pid=$!
  sed -i "${n}s/.*/$pid/" "$rig/pids"
  deadline=$((SECONDS + 20))
  while [ ! -e "$rig/dev/com$a" ] || [ ! -e "$rig/dev/com$b" ]; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.05
  done
}

stop_pair() {  # RIG N
  local rig=$1 n=$2 pid deadline
  pid=$(sed -n "${n}p" "$rig/pids")
  [ -n "$pid" ] || return 1
  kill "$pid" 2>/dev/null || return 1
  deadline=$((SECONDS + 10))
  while kill -0 "$pid" 2>/dev/null; do
    if [ $SECONDS -ge $deadline ]; then
      kill -9 "$pid" 2>/dev/null
      break
    fi
    sleep 0.05
  done
}

# Runs a program of the tree under its rig with a deadline; the log gets its output and an
# "EXIT <status>" line (124 is a hang).
run_prog() {  # DIR LOG SECONDS PROGRAM ARGS...
  local dir=$1 log=$2 secs=$3
  shift 3
  local rc=0 try
  for try in 1 2; do
    rc=0
    ${TASKSET:-} timeout -k 10 "$secs" tests/rig/rig.sh run "$dir" "$dir/bin/$@" </dev/null >"$log" 2>&1 || rc=$?
    # Wine, once in many runs on a loaded machine, fails to start the program at all; it never
    # ran, so it is started once more. A program that ran and failed is not.
    [ $rc = 1 ] && [ "$(grep -cv '^$' "$log")" -le 2 ] &&
      grep -q '^Application could not be started' "$log" || break
    cp "$log" "$log.not-started"
  done
  echo "EXIT $rc" >>"$log"
  return $rc
}

# The fault mode: the program cues, this side ends or restarts the pair and acknowledges.
run_fault() {  # DIR LOG PORT
  local dir=$1 log=$2 port=$3 rig=$1/rig
  local cues=$rig/cues-$port
  rm -rf "$cues"
  mkdir -p "$cues"
  local wincues="Z:${cues//\//\\}"
  timeout -k 10 300 tests/rig/rig.sh run "$dir" "$dir/bin/stress.exe" fault "$port" "$wincues" \
    </dev/null >"$log" 2>&1 &
  local prog=$! rc=0
  while kill -0 $prog 2>/dev/null; do
    if [ -e "$cues/cue-kill" ] && [ ! -e "$cues/ack-kill" ]; then
      if stop_pair "$rig" "$port"; then touch "$cues/ack-kill"; fi
      echo "script: pair $port ended" >>"$log.script"
    fi
    if [ -e "$cues/cue-restart" ] && [ ! -e "$cues/ack-restart" ]; then
      if start_pair "$rig" "$port"; then touch "$cues/ack-restart"; fi
      echo "script: pair $port restarted" >>"$log.script"
    fi
    sleep 0.05
  done
  wait $prog || rc=$?
  # A pair left ended by a failed run would break the next step.
  if [ -e "$cues/ack-kill" ] && [ ! -e "$cues/ack-restart" ]; then
    start_pair "$rig" "$port"
  fi
  echo "EXIT $rc" >>"$log"
  return $rc
}

run_arch() {  # ARCH DIR
  local arch=$1 dir=$2 out=$2/reliability toolchain
  rm -rf "$out"
  mkdir -p "$out"
  case $arch in
    x86) toolchain=cmake/toolchain-mingw-i686.cmake ;;
    x64) toolchain=cmake/toolchain-mingw-x86_64.cmake ;;
  esac
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE=$toolchain >"$out/configure.log" 2>&1 ||
      { tail -n 30 "$out/configure.log"; echo "FAIL build" >"$out/build.status"; return 1; }
  fi
  if ! cmake --build "$dir" --target Talvor stress stress_unload >"$out/build.log" 2>&1; then
    tail -n 40 "$out/build.log"
    echo "FAIL build" >"$out/build.status"
    return 1
  fi
  if ! tests/rig/rig.sh start "$dir" >"$out/rig.log" 2>&1; then
    cat "$out/rig.log"
    echo "FAIL rig" >"$out/build.status"
    return 1
  fi
  echo ok >"$out/build.status"
  local failed=0 p e
  if want load; then
    say "$arch: load ${load_seconds} s on nine ports"
    run_prog "$dir" "$out/load.log" $((load_seconds + 120)) stress.exe load "$load_seconds" ||
      failed=1
  fi
  if want churn; then
    say "$arch: churn ${churn_seconds} s"
    run_prog "$dir" "$out/churn.log" $((churn_seconds + 120)) stress.exe churn \
      "$churn_seconds" || failed=1
  fi
  for p in $fault_ports; do
    want fault || break
    say "$arch: device faults on port $p"
    run_fault "$dir" "$out/fault-$p.log" "$p" || failed=1
  done
  if want bad; then
    say "$arch: bad input"
    run_prog "$dir" "$out/badinput.log" 300 stress.exe badinput || failed=1
  fi
  for e in $unload_extra; do
    want unload || break
    say "$arch: unload with every port open ($((e + 1)) notification windows)"
    run_prog "$dir" "$out/unload-$e.log" 120 stress_unload.exe "$e" || failed=1
  done
  # Readers that race the unmapping showed on two CPUs: the same unload, again and again.
  if want unload && taskset -c 0,1 true 2>/dev/null; then
    say "$arch: unload with every port open, $unload_runs runs on CPUs 0 and 1"
    local i
    for ((i = 1; i <= unload_runs; i++)); do
      TASKSET="taskset -c 0,1" run_prog "$dir" "$out/unload2cpu-$i.log" 120 stress_unload.exe 0 ||
        failed=1
    done
  fi
  tests/rig/rig.sh stop "$dir" >>"$out/rig.log" 2>&1
  return $failed
}

x86=$(abs "$x86")
x64=$(abs "$x64")
# An interrupted run leaves no null-modem pairs or wine servers behind.
trap 'tests/rig/rig.sh stop "$x86" >/dev/null 2>&1; tests/rig/rig.sh stop "$x64" >/dev/null 2>&1
      exit 130' INT TERM
arch_status=0
if [ $serial = 1 ]; then
  run_arch x86 "$x86" || arch_status=1
  run_arch x64 "$x64" || arch_status=1
else
  run_arch x86 "$x86" &
  pid86=$!
  run_arch x64 "$x64" &
  pid64=$!
  wait $pid86 || arch_status=1
  wait $pid64 || arch_status=1
fi

# ---- summary ------------------------------------------------------------------------------

# Value of KEY in the RESULT line of a log ("" when absent).
kv() {  # LOG KEY
  [ -f "$1" ] || return 0
  grep -m1 '^RESULT' "$1" | sed 's/(max /(max:/g' | tr ' ' '\n' | sed -n "s/^$2=//p" | tr -d '\r'
}
exit_of() { [ -f "$1" ] && sed -n 's/^EXIT //p' "$1" | tail -n 1; }
# ok when the program exited 0 with its RESULT line and no failed check.
step_ok() {  # LOG
  [ "$(exit_of "$1")" = 0 ] && [ "$(kv "$1" failures)" = 0 ]
}
verdict() {  # LOG
  local rc
  rc=$(exit_of "$1")
  if step_ok "$1"; then echo "yes"
  elif [ -z "$rc" ]; then echo "NOT RUN"
  elif [ "$rc" = 124 ] || [ "$rc" = 137 ]; then echo "HANG (killed)"
  elif [ -z "$(kv "$1" failures)" ]; then echo "CRASH (exit $rc)"
  else echo "FAIL ($(kv "$1" failures) checks)"
  fi
}

# A fault run covers two faults: the device vanishing and coming back (host CPU while gone,
# close bounded, traffic after reopening) and stalled writes (close bounded, traffic after).
vanish_ok() {  # LOG
  awk -v cpu="$(kv "$1" gone_cpu_pct)" -v ms="$(kv "$1" close_gone_ms)" \
      -v t="$(kv "$1" traffic_after_restart)" \
      'BEGIN { exit !(cpu != "" && cpu < 25 && ms != "" && ms <= 2500 && t == 1) }'
}
stall_ok() {  # LOG
  awk -v s="$(kv "$1" stalled)" -v ms="$(kv "$1" close_stalled_ms)" \
      -v t="$(kv "$1" traffic_after_stall)" \
      'BEGIN { exit !(s == 1 && ms != "" && ms <= 2500 && t == 1) }'
}

cell() {  # ARCH ROW -> text
  local d out f p n ok total text
  d=$([ "$1" = x86 ] && echo "$x86" || echo "$x64")
  out=$d/reliability
  if [ "$(cat "$out/build.status" 2>/dev/null)" != ok ]; then
    cat "$out/build.status" 2>/dev/null || echo "NOT RUN"
    return
  fi
  case $2 in
  load | churn)
    f=$out/$2.log
    text=$(verdict "$f")
    if [ -n "$(kv "$f" seconds)" ]; then
      if [ $2 = load ]; then
        text="$text: $(kv "$f" seconds) s, $(kv "$f" ports) ports, $(kv "$f" dev2host)+$(kv "$f" host2dev) frames, $(kv "$f" answers)/$(kv "$f" keepalives) [1A], threads $(kv "$f" threads | sed 's/(max:/ (max /')"
      else
        text="$text: $(kv "$f" reopens) reopens, $(kv "$f" loadsetdll) LoadSetDll, handles $(kv "$f" handles | sed 's/(max:/ (max /'), threads $(kv "$f" threads | sed 's/(max:/ (max /')"
      fi
    fi
    echo "$text"
    ;;
  faults)
    ok=0 total=0
    for p in $fault_ports; do
      f=$out/fault-$p.log
      total=$((total + 2))
      vanish_ok "$f" && ok=$((ok + 1))
      stall_ok "$f" && ok=$((ok + 1))
    done
    echo "$ok/$total on ports ${fault_ports// /,}: $(for p in $fault_ports; do verdict "$out/fault-$p.log"; done | sort | uniq -c | sed 's/^ *//' | paste -sd, -)"
    ;;
  cpu | close | reopen)
    for p in $fault_ports; do
      f=$out/fault-$p.log
      [ -n "$(kv "$f" port)" ] || { echo "-"; continue; }
      case $2 in
        cpu) echo "$(kv "$f" gone_cpu_pct)%" ;;
        close) echo "$(kv "$f" close_gone_ms)/$(kv "$f" close_stalled_ms)" ;;
        reopen) echo "$([ "$(kv "$f" traffic_after_restart)" = 1 ] && echo yes || echo NO)/$([ "$(kv "$f" traffic_after_stall)" = 1 ] && echo yes || echo NO)" ;;
      esac
    done | paste -sd' ' -
    ;;
  bad)
    f=$out/badinput.log
    if [ -n "$(kv "$f" tried)" ]; then echo "$(kv "$f" tried) tried: $(verdict "$f")"
    else verdict "$f"
    fi
    ;;
  unload)
    for n in $unload_extra; do
      f=$out/unload-$n.log
      if [ -n "$(kv "$f" unload_ms)" ]; then
        echo "$(verdict "$f") ($((n + 1)) windows, $(kv "$f" unload_ms) ms, threads $(kv "$f" threads))"
      else verdict "$f"
      fi
    done | paste -sd' ' -
    ;;
  unload2cpu)
    ok=0 total=0
    for f in "$out"/unload2cpu-*.log; do
      [ -f "$f" ] || continue
      total=$((total + 1))
      step_ok "$f" && ok=$((ok + 1))
    done
    echo "$ok/$total clean$([ $ok = $total ] || echo ": $(for f in "$out"/unload2cpu-*.log; do step_ok "$f" || verdict "$f"; done | sort | uniq -c | sed 's/^ *//' | paste -sd, -)")"
    ;;
  lost)
    local lost=0 dup=0 l
    for f in "$out/load.log" "$out/churn.log"; do
      l=$(kv "$f" lost)
      [ -n "$l" ] || { echo "unknown"; return; }
      lost=$((lost + l))
      dup=$((dup + $(kv "$f" dup)))
    done
    echo "$lost (duplicated $dup)"
    ;;
  esac
}

row() { printf '| %-30s | %-62s | %-62s |\n' "$1" "$2" "$3"; }
echo
echo "Reliability summary ($mode run, $((SECONDS - started)) s)"
status_of() { cat "$1" 2>/dev/null || echo "NOT RUN"; }
printf '| %-30s | %-127s |\n' "native ASan+UBSan tests" "$(status_of "$native_asan/reliability.status")"
printf '| %-30s | %-127s |\n' "native TSan tests" "$(status_of "$native_tsan/reliability.status")"
printf '| %-30s | %-127s |\n' "fuzzer (frame assembler)" "$(status_of "$native_fuzz/campaign/status")"
row "check" "x86" "x64"
row "------------------------------" "$(printf '%62s' | tr ' ' -)" "$(printf '%62s' | tr ' ' -)"
row "load held" "$(cell x86 load)" "$(cell x64 load)"
row "churn (close/reopen/LoadSetDll)" "$(cell x86 churn)" "$(cell x64 churn)"
row "faults survived" "$(cell x86 faults)" "$(cell x64 faults)"
row "host CPU while device gone" "$(cell x86 cpu)" "$(cell x64 cpu)"
row "TalvorClose gone/stalled (ms)" "$(cell x86 close)" "$(cell x64 close)"
row "traffic after reopen (gone/stall)" "$(cell x86 reopen)" "$(cell x64 reopen)"
row "bad inputs" "$(cell x86 bad)" "$(cell x64 bad)"
row "unload, every port open" "$(cell x86 unload)" "$(cell x64 unload)"
row "the same on two CPUs, repeated" "$(cell x86 unload2cpu)" "$(cell x64 unload2cpu)"
row "frames lost" "$(cell x86 lost)" "$(cell x64 lost)"

status=0
[ $native_ok = 1 ] || status=1
for f in "$native_asan/reliability.status" "$native_tsan/reliability.status" \
         "$native_fuzz/campaign/status"; do
  grep -qs '^pass' "$f" || status=1
done
[ $arch_status = 0 ] || status=1
for d in "$x86" "$x64"; do
  for f in "$d"/reliability/load.log "$d"/reliability/churn.log; do
    [ "$(kv "$f" lost)" = 0 ] && [ "$(kv "$f" dup)" = 0 ] || status=1
  done
done
if [ $status = 0 ]; then
  echo "reliability: PASS"
else
  echo "reliability: FAILED (logs in $x86/reliability, $x64/reliability, $native-*)"
fi
exit $status
