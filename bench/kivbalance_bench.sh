#!/usr/bin/env bash
# kivbalance against its floor and against the shell loop it replaces, on
# the same generated photos in one run:
# - the one-buffer floor: N jpeg_floor processes, each decoding, encoding and
#   durably saving its share of the photos with one buffer (no estimate, no
#   correction): what any tool pays for these photos;
# - `xargs -P N kivhost autobalance.lua`, one process per photo;
# - kivbalance -j N with the offsets method (the example's, so that the
#   outputs can be compared with the loop's) and with its default, auto;
#   what a series costs (every photo decoded twice) and what a contact
#   sheet costs (two thumbnails a photo, made from the pictures the workers
#   hold, and saved as durably as the photo).
#
#   bench/kivbalance_bench.sh BUILD [PHOTOS [WIDTHxHEIGHT [JOBS]]]
#
# Prints photos per second of each, medians of five rounds taken in turn,
# and the ratios of kivbalance's time to the floor's and to the loop's.
set -euo pipefail

build=$(cd "$1" && pwd)
count=${2:-50}
size=${3:-4000x3000}
jobs=${4:-$(nproc)}
source=$(cd "$(dirname "$0")/.." && pwd)
script=$source/examples/autobalance.lua
rounds=5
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

floor() {
  rm -rf "$work/floor" && mkdir -p "$work/floor"
  (cd "$work/in" && ls | xargs -P "$jobs" -n $(((count + jobs - 1) / jobs)) \
    "$build/jpeg_floor" "$work/floor")
}
loop() {
  rm -rf "$work/loop" && mkdir -p "$work/loop"
  (cd "$work/in" && ls | KIV_THREADS=1 xargs -P "$jobs" -I{} \
    "$build/kivhost" -q "$script" "$work/in/{}" "$work/loop/{}")
}
tool() {
  rm -rf "$work/tool"
  "$build/kivbalance" -q -j "$jobs" --method offsets -o "$work/tool" "$work/in"
}
gains() {
  rm -rf "$work/gains"
  "$build/kivbalance" -q -j "$jobs" -o "$work/gains" "$work/in"
}
series() {
  rm -rf "$work/series"
  "$build/kivbalance" -q -j "$jobs" --method offsets --series same -o "$work/series" "$work/in"
}
sheet() {
  rm -rf "$work/sheet" "$work/sheet.html" "$work/sheet_files"
  "$build/kivbalance" -q -j "$jobs" --method offsets --sheet "$work/sheet.html" -o "$work/sheet" \
    "$work/in"
}
estimates() {
  "$build/kivbalance" -q -j "$jobs" --method offsets --estimate-only "$work/in"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -a floor_times loop_times tool_times gains_times series_times estimate_times sheet_times
for ((round = 0; round < rounds; round++)); do
  floor_times+=("$(seconds floor)")
  loop_times+=("$(seconds loop)")
  tool_times+=("$(seconds tool)")
  gains_times+=("$(seconds gains)")
  series_times+=("$(seconds series)")
  estimate_times+=("$(seconds estimates)")
  sheet_times+=("$(seconds sheet)")
done
diff -r -x .kivbalance-outputs "$work/loop" "$work/tool" >/dev/null || { echo "kivbalance and the loop differ" >&2; exit 1; }

floor_median=$(median "${floor_times[@]}")
loop_median=$(median "${loop_times[@]}")
tool_median=$(median "${tool_times[@]}")
gains_median=$(median "${gains_times[@]}")
series_median=$(median "${series_times[@]}")
estimate_median=$(median "${estimate_times[@]}")
sheet_median=$(median "${sheet_times[@]}")
calc() { awk "BEGIN { print $1 }"; }
rate() { calc "$count / $1"; }
echo "kivbalance bench: $count JPEG photos of $size, $jobs at once, medians of $rounds rounds"
printf '  one-buffer floor      %6.2f s  %6.1f photos/s\n' "$floor_median" "$(rate "$floor_median")"
printf '  xargs -P %d kivhost   %6.2f s  %6.1f photos/s\n' "$jobs" "$loop_median" "$(rate "$loop_median")"
printf '  kivbalance -j %d      %6.2f s  %6.1f photos/s (--method offsets)\n' "$jobs" "$tool_median" \
  "$(rate "$tool_median")"
printf '  kivbalance -j %d      %6.2f s  %6.1f photos/s (auto, the default)\n' "$jobs" \
  "$gains_median" "$(rate "$gains_median")"
printf '  kivbalance / floor    %6.2f (time ratio, offsets; <= 1.0 is the target)\n' \
  "$(calc "$tool_median / $floor_median")"
printf '  auto / floor          %6.2f (time ratio)\n' "$(calc "$gains_median / $floor_median")"
printf '  auto / offsets        %6.2f (time ratio; <= 1.1 is the target)\n' \
  "$(calc "$gains_median / $tool_median")"
printf '  kivbalance / loop     %6.2f (time ratio)\n' "$(calc "$tool_median / $loop_median")"
printf '  --series same        %6.2f s  %6.1f photos/s, %.2f times the plain run\n' \
  "$series_median" "$(rate "$series_median")" "$(calc "$series_median / $tool_median")"
printf '  --estimate-only      %6.2f s  %6.1f photos/s\n' "$estimate_median" "$(rate "$estimate_median")"
printf '  --sheet              %6.2f s  %6.1f photos/s, %.2f times the plain run\n' \
  "$sheet_median" "$(rate "$sheet_median")" "$(calc "$sheet_median / $tool_median")"
