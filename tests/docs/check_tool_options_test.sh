#!/usr/bin/env bash
# check_tool_options.py on a small tree: an option missing from a table and one the tool does
# not have must each be reported and fail; matching tables must pass.
set -euo pipefail
python=${1:?python3} checker=${2:?check_tool_options.py}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tools/common" "$work/docs"
cat >"$work/tools/common/sim_options.cpp" <<'CPP'
const char SIM_USAGE[] =
    "usage: talvor-sim --port N [options]\n"
    "  -p, --port N     the port; see --help (not an option line)\n"
    "      --wait-link  hold; a \"quoted\" word\n";
CPP
cat >"$work/tools/common/monitor_options.cpp" <<'CPP'
const char MONITOR_USAGE[] =
    "usage: talvor-monitor [options] PORT...\n"
    "  -t, --to N   send to N\n";
CPP
table() {
  cat >"$work/docs/testing.md" <<MD
| \`talvor-sim\` option | Meaning |
|---|---|
| \`-p\`, \`--port N\` | the port |
$1

| \`talvor-monitor\` option | Meaning |
|---|---|
| \`-t\`, \`--to N\` | send to N |
$2
MD
}
table '| `--wait-link` | hold |' ''
"$python" "$checker" "$work" || { echo "FAIL: matching tables are refused"; exit 1; }
table '' '| `--bogus` | none |'
if out=$("$python" "$checker" "$work"); then echo "FAIL: the faults pass: $out"; exit 1; fi
for expected in 'talvor-sim --wait-link is not in the table' 'talvor-monitor --bogus is in the table but not in --help'; do
  grep -qF "$expected" <<<"$out" || { echo "FAIL: not reported: $expected"; echo "$out"; exit 1; }
done
echo "ok: check_tool_options.py reports a missing and an unknown option"
