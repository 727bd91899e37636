#!/usr/bin/env bash
# Static analysis of src/ and tools/: clang-tidy for both mingw-w64 targets (through the build
# trees' compile databases, checks in .clang-tidy), cppcheck for both Windows platforms, and
# the layout check against .clang-format. Prints every finding; exits 1 when there is any.
#
#   scripts/analyse.sh [--x86 DIR] [--x64 DIR]   trees configured by scripts/build.sh
#                                                (default build/x86, build/x64)
set -euo pipefail
cd "$(dirname "$0")/.."

trees=(build/x86 build/x64)
while [ $# -gt 0 ]; do
  case $1 in
    --x86) trees[0]=$2; shift ;;
    --x64) trees[1]=$2; shift ;;
    *) echo "usage: $0 [--x86 DIR] [--x64 DIR]" >&2; exit 2 ;;
  esac
  shift
done

pick() {
  command -v "$1" || command -v "$2" ||
    { echo "analyse: no $2 (./scripts/setup.sh installs it)" >&2; exit 2; }
}
tidy=$(pick clang-tidy-14 clang-tidy)
format=$(pick clang-format-14 clang-format)
mapfile -t sources < <(find src tools -name '*.cpp' | sort)
mapfile -t layout < <(find src tools -name '*.cpp' -o -name '*.h' | sort)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
seconds() { echo "$(( $(date +%s) - $1 )) s"; }

# clang-tidy reads the trees' compile commands (g++ flags, which clang takes); it needs the
# target and, ahead of its own, the C++ header folders of the mingw-w64 g++ that the tree uses.
start=$(date +%s)
jobs=$out/tidy-jobs
: >"$jobs"
for tree in "${trees[@]}"; do
  if [ ! -f "$tree/CMakeCache.txt" ]; then
    echo "analyse: $tree is not configured (run ./scripts/build.sh)" >&2
    exit 2
  fi
  if [ ! -f "$tree/compile_commands.json" ]; then
    cmake -B "$tree" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  fi
  cxx=$(sed -n '/"command": .*\.cpp",$/{s/^ *"command": "\([^ ]*\) .*/\1/p;q}' "$tree/compile_commands.json")
  args="--extra-arg=--target=$("$cxx" -dumpmachine)"
  for dir in $("$cxx" -xc++ -E -v - </dev/null 2>&1 | sed -n 's|^ \(/.*/include/c++.*\)$|\1|p'); do
    args+=" --extra-arg=-isystem$(realpath "$dir")"
  done
  for f in "${sources[@]}"; do
    echo "$tree $f $args" >>"$jobs"
  done
done
# The library's and the tools' own headers, under this checkout's root only: the folders the
# checkout sits in (~/src/talvor, say) must not change what is reported. Test scaffolding
# (tests/) is not analysed, as the tests' sources are not.
quote() { sed 's/[][\\.^$*+?(){}|]/\\&/g'; }
export HEADER_FILTER="^($(pwd -L | quote)|$(pwd -P | quote))/(src|tools|include)/"
# Each job: tree, file, extra arguments; its report goes to a file of its own.
export REPORTS=$out
xargs -P "$(nproc)" -L 1 sh -c '
  report=$REPORTS/$(echo "$1 $2" | tr "/ " "__").txt
  tree=$1 file=$2; shift 2
  "$0" -p "$tree" --quiet --warnings-as-errors="*" --header-filter="$HEADER_FILTER" "$@" "$file" >"$report" 2>&1 \
    || { echo "== clang-tidy ($tree) $file"; grep -v "warnings generated" "$report"; exit 1; }
' "$tidy" <"$jobs" >"$out/tidy.txt" || true
if [ -s "$out/tidy.txt" ]; then
  cat "$out/tidy.txt"
  status=1
fi
echo "analyse: clang-tidy, ${#sources[@]} files for each of ${#trees[@]} targets: $(seconds "$start")"

start=$(date +%s)
for platform in "win32A -D__i386__" "win64 -D_WIN64 -D__x86_64__"; do
  set -- $platform
  cppcheck --quiet --enable=warning,performance,portability --inline-suppr --error-exitcode=1 \
    --platform="$1" "${@:2}" --library=windows --library=googletest --std=c++11 \
    --language=c++ -j "$(nproc)" -D_WIN32 -D__GNUC__ -DWIN32_LEAN_AND_MEAN -DNOMINMAX \
    -D_WIN32_WINNT=0x0601 -Isrc -Iinclude -Itools/common -Itools/tests -Itests \
    --template='{file}:{line}:{column}: {severity}: {message} [{id}] (cppcheck '"$1"')' \
    src tools || status=1
done
echo "analyse: cppcheck, win32A and win64: $(seconds "$start")"

start=$(date +%s)
"$format" --dry-run -Werror "${layout[@]}" || status=1
echo "analyse: clang-format, ${#layout[@]} files: $(seconds "$start")"

[ $status = 0 ] && echo "analyse: no findings" || echo "analyse: findings above"
exit $status
