#!/usr/bin/env bash
# kivbalance against the shell loop it replaces (`xargs -P N kivhost`), on
# the same generated photos in one run; then what a series costs (every
# photo decoded twice) against a plain run.
#
#   bench/kivbalance_bench.sh BUILD [PHOTOS [WIDTHxHEIGHT]]
#
# Prints photos per second of each, best of three rounds taken in turn, and
# kivbalance's throughput as a share of the loop's (it should be >= 0.9).
set -euo pipefail

build=$(cd "$1" && pwd)
count=${2:-48}
size=${3:-4000x3000}
source=$(cd "$(dirname "$0")/.." && pwd)
script=$source/examples/autobalance.lua
jobs=$(nproc)
work=$(mktemp -d "${TMPDIR:-/tmp}/kivbalance-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

specs=()
for ((i = 0; i < count; i++)); do
  specs+=("$(printf 'p%03d.jpg=%s:%d' "$i" "$size" $((i % 41 - 20)))")
done
mkdir -p "$work/in"
"$build/kivhost" -q "$source/Tests/kivbalance/makephotos.lua" "$work/in" "${specs[@]}"

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

loop() {
  rm -rf "$work/loop" && mkdir -p "$work/loop"
  (cd "$work/in" && ls | KIV_THREADS=1 xargs -P "$jobs" -I{} \
    "$build/kivhost" -q "$script" "$work/in/{}" "$work/loop/{}")
}
tool() {
  rm -rf "$work/tool"
  "$build/kivbalance" -q -j "$jobs" -o "$work/tool" "$work/in"
}
series() {
  rm -rf "$work/series"
  "$build/kivbalance" -q -j "$jobs" --series same -o "$work/series" "$work/in"
}
estimates() {
  "$build/kivbalance" -q -j "$jobs" --estimate-only "$work/in"
}

best() { printf '%s\n' "$@" | sort -g | head -n 1; }

declare -a loop_times tool_times series_times estimate_times
for round in 1 2 3; do
  loop_times+=("$(seconds loop)")
  tool_times+=("$(seconds tool)")
  series_times+=("$(seconds series)")
  estimate_times+=("$(seconds estimates)")
done
diff -r "$work/loop" "$work/tool" >/dev/null || { echo "kivbalance and the loop differ" >&2; exit 1; }

loop_best=$(best "${loop_times[@]}")
tool_best=$(best "${tool_times[@]}")
series_best=$(best "${series_times[@]}")
estimate_best=$(best "${estimate_times[@]}")
calc() { awk "BEGIN { print $1 }"; }
rate() { calc "$count / $1"; }
echo "kivbalance bench: $count JPEG photos of $size, $jobs at once, best of 3"
printf '  xargs -P %d kivhost   %6.2f s  %6.1f photos/s\n' "$jobs" "$loop_best" "$(rate "$loop_best")"
printf '  kivbalance -j %d      %6.2f s  %6.1f photos/s\n' "$jobs" "$tool_best" "$(rate "$tool_best")"
printf '  kivbalance / loop     %6.2f (throughput ratio, >= 0.9 expected)\n' \
  "$(calc "$loop_best / $tool_best")"
printf '  --series same        %6.2f s  %6.1f photos/s, %.2f times the plain run\n' \
  "$series_best" "$(rate "$series_best")" "$(calc "$series_best / $tool_best")"
printf '  --estimate-only      %6.2f s  %6.1f photos/s\n' "$estimate_best" "$(rate "$estimate_best")"
