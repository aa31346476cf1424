#!/usr/bin/env bash
# A batch of 24-megapixel PNG photos through kivbalance and through vips,
# the same photos in one run, N at once each:
# - kivbalance -j N with its default method (estimate and correct), and
#   with fixed gains (no estimate: the same work as the vips job);
# - vips linear (load, a gain for each channel, save a PNG at zlib level 6)
#   in N processes of one thread each (xargs -P N, VIPS_CONCURRENCY=1, as
#   kivbalance's workers have one thread each), with vips' default PNG row
#   filter (none: quick, but files twice the size) and with every filter
#   tried on each row, as kivbalance's PNG writer does.
#
#   bench/png_batch_bench.sh BUILD [PHOTOS [JOBS]]
#
# Prints photos per second of each, medians of three rounds taken in turn,
# the outputs' sizes, and kivbalance's photos per second over vips'.
set -euo pipefail

build=$(cd "$1" && pwd)
count=${2:-16}
jobs=${3:-8}
source=$(cd "$(dirname "$0")/.." && pwd)
rounds=3
gains=1.05,1,0.95
command -v vips >/dev/null || { echo "png_batch_bench: vips not found (libvips-tools)" >&2; exit 1; }

# The photos take half a minute to make: kept in the build folder.
photos=$build/png-batch-$count
if [ ! -f "$photos/batch$(printf '%02d' $((count - 1))).png" ]; then
  rm -rf "$photos" && mkdir -p "$photos"
  /usr/bin/python3 "$source/bench/make_photos.py" "$source/examples/grace_hopper_warm.jpg" \
    "$photos" "$count"
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/png-batch-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The wall time of the command in seconds; its errors still go to stderr.
seconds() {
  local TIMEFORMAT=%R
  { time "$@" >/dev/null 2>&3; } 3>&2 2>&1
}

fresh() { rm -rf "${work:?}/$1" && mkdir -p "$work/$1"; }
tool() {
  fresh tool
  "$build/kivbalance" -q -j "$jobs" -o "$work/tool" "$photos"
}
fixed() {
  fresh fixed
  "$build/kivbalance" -q -j "$jobs" --gains "$gains" -o "$work/fixed" "$photos"
}
# vips OUTPUT-FOLDER SAVE-OPTIONS
peer() {
  fresh "$1"
  (cd "$photos" && ls | VIPS_CONCURRENCY=1 xargs -P "$jobs" -I{} \
    vips linear {} "$work/$1/{}$2" "${gains//,/ }" "0 0 0" --uchar)
}
vips_default() { peer vips "[compression=6]"; }
vips_all() { peer vips_all "[compression=6,filter=all]"; }

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -a tool_times fixed_times vips_times all_times
for ((round = 0; round < rounds; round++)); do
  tool_times+=("$(seconds tool)")
  vips_times+=("$(seconds vips_default)")
  fixed_times+=("$(seconds fixed)")
  all_times+=("$(seconds vips_all)")
done

calc() { awk "BEGIN { print $1 }"; }
rate() { calc "$count / $1"; }
megabytes() { du -sm "$work/$1" | cut -f1; }
tool_median=$(median "${tool_times[@]}")
fixed_median=$(median "${fixed_times[@]}")
vips_median=$(median "${vips_times[@]}")
all_median=$(median "${all_times[@]}")
echo "PNG batch bench: $count PNG photos of 4000x6000 ($(du -sm "$photos" | cut -f1) MB)," \
  "$jobs at once, medians of $rounds rounds"
row() {
  printf '  %-36s %6.2f s  %5.2f photos/s  %4d MB out\n' "$1" "$2" "$(rate "$2")" "$(megabytes "$3")"
}
row "kivbalance -j $jobs" "$tool_median" tool
row "kivbalance -j $jobs --gains $gains" "$fixed_median" fixed
row "vips linear, default filter" "$vips_median" vips
row "vips linear, filter=all" "$all_median" vips_all
printf '  kivbalance / vips photos/s         %5.2f (default filter; target >= 1.3)\n' \
  "$(calc "$vips_median / $tool_median")"
printf '  kivbalance / vips photos/s         %5.2f (filter=all, files of the same size)\n' \
  "$(calc "$all_median / $tool_median")"
printf '  fixed gains / vips photos/s        %5.2f (default filter), %.2f (filter=all)\n' \
  "$(calc "$vips_median / $fixed_median")" "$(calc "$all_median / $fixed_median")"
