#!/usr/bin/env bash
# HEIC, AVIF and JPEG XL: loading and saving a 12-megapixel photo through
# kivhost (libheif and libjxl in its modules) and through the tools of the
# same libraries, on the same files in the same run:
# - load: kivhost's LoadBitmap (decoded to 8-bit RGB) against heif-convert
#   to Y4M (the decoded planes written as they are, no RGB conversion) and
#   djxl to PPM;
# - save: kivhost loading the PNG and saving at quality 92 against heif-enc
#   -q 92 and cjxl -q 92 from the same PNG.
# Each figure is the median wall time of three rounds taken in turn, and the
# peak resident memory of the process against the bitmap's 36 MB.
#
#   bench/photo_codecs_bench.sh BUILD
set -euo pipefail

build=$(cd "$1" && pwd)
source=$(cd "$(dirname "$0")/.." && pwd)
rounds=3
for tool in heif-enc heif-convert cjxl djxl /usr/bin/time; do
  command -v "$tool" >/dev/null || {
    echo "photo_codecs_bench: $tool not found (libheif-examples, libjxl-tools, time)" >&2
    exit 1
  }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/photo-codecs-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$source/examples/grace_hopper_warm.jpg" "$work/photo.png" <<'PY'
import sys
from PIL import Image
Image.open(sys.argv[1]).convert("RGB").resize((4000, 3000), Image.LANCZOS).save(sys.argv[2])
PY
heif-enc -q 92 "$work/photo.png" -o "$work/photo.heic" >/dev/null
heif-enc -A -q 92 "$work/photo.png" -o "$work/photo.avif" >/dev/null
cjxl -q 92 "$work/photo.png" "$work/photo.jxl" >/dev/null 2>&1
cat >"$work/load.lua" <<'LUA'
assert(LoadBitmap(arg[1]))
LUA
cat >"$work/save.lua" <<'LUA'
assert(SaveBitmap(assert(LoadBitmap(arg[1])), arg[2], {quality = 92}))
LUA

# "SECONDS KILOBYTES" of the command: wall time and peak resident memory.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1
  cat "$work/time"
}

# The median of the three rounds' "SECONDS KILOBYTES" on standard input.
median() { sort -n | sed -n 2p; }

bitmap_kb=$((4000 * 3000 * 3 / 1024))
printf '%-14s %9s %9s %7s %10s %10s %8s\n' "" "kivhost s" "tool s" "ratio" "kivhost MB" "tool MB" "x bitmap"
row() {
  local name=$1 ours=$2 theirs=$3
  read -r our_s our_kb <<<"$ours"
  read -r their_s their_kb <<<"$theirs"
  awk -v n="$name" -v a="$our_s" -v b="$their_s" -v c="$our_kb" -v d="$their_kb" -v m="$bitmap_kb" \
    'BEGIN { printf "%-14s %9.2f %9.2f %7.2f %10.0f %10.0f %8.2f\n", n, a, b, a / b, c / 1024, d / 1024, c / m }'
}
for kind in heic avif jxl; do
  declare -a ours_load=() theirs_load=() ours_save=() theirs_save=()
  for ((round = 0; round < rounds; round++)); do
    ours_load+=("$(measure "$build/kivhost" -q "$work/load.lua" "$work/photo.$kind")")
    if [[ $kind == jxl ]]; then
      theirs_load+=("$(measure djxl "$work/photo.jxl" "$work/out.ppm")")
      theirs_save+=("$(measure cjxl -q 92 "$work/photo.png" "$work/out.jxl")")
    else
      theirs_load+=("$(measure heif-convert "$work/photo.$kind" "$work/out.y4m")")
      flag=()
      [[ $kind == avif ]] && flag=(-A)
      theirs_save+=("$(measure heif-enc "${flag[@]}" -q 92 "$work/photo.png" -o "$work/out.$kind")")
    fi
    ours_save+=("$(measure "$build/kivhost" -q "$work/save.lua" "$work/photo.png" "$work/ours.$kind")")
  done
  row "load $kind" "$(printf '%s\n' "${ours_load[@]}" | median)" \
    "$(printf '%s\n' "${theirs_load[@]}" | median)"
  row "save $kind" "$(printf '%s\n' "${ours_save[@]}" | median)" \
    "$(printf '%s\n' "${theirs_save[@]}" | median)"
done
