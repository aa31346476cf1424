#!/bin/bash
# The whole one-photo job (load, estimate, apply, save) at 24 megapixels in
# one kivhost process, for JPEG and PNG: the wall time of each phase (by
# difference of medians of runs that stop after it), and over RUNS runs of
# the whole job the peak RSS and the median and largest system time.
#   bench/job.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$1
runs=${2:-9}
here=$(cd "$(dirname "$0")" && pwd)
work=$build/job
mkdir -p "$work"
[ -f "$work/photo24.png" ] ||
  /usr/bin/python3 "$here/make_photos.py" "$here/../examples/grace_hopper_warm.jpg" "$work"
kivhost=$build/kivhost
width=4000 height=6000
bitmap_bytes=$((width * 3 * height))

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
largest() { sort -g | tail -1; }

echo "The 24 MP job in one kivhost process (${width}x${height}, bitmap $((bitmap_bytes / 1048576)) MiB), $(nproc) CPUs"
for kind in jpg png; do
  in=$work/photo24.$kind
  out=$work/out.$kind
  echo "== $kind: $(stat -c %s "$in") bytes in =="
  previous=0
  name=(- load estimate apply save)
  for phase in 1 2 3 4; do
    hyperfine -N --style none --warmup 1 --runs "$runs" --export-json "$work/phase.json" \
      "$kivhost -q $here/job.lua $in $out $phase" >/dev/null
    total=$(/usr/bin/python3 -c \
      'import json, sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' \
      "$work/phase.json")
    awk -v name="${name[$phase]}" -v total="$total" -v previous="$previous" -v runs="$runs" \
      'BEGIN {printf "  %-9s %7.3f s   (job to here %.3f s, median of %d)\n", name, total - previous, total, runs}'
    previous=$total
  done
  rss=() sys=() user=()
  for ((n = 0; n < runs; ++n)); do
    /usr/bin/time -v -o "$work/time.txt" "$kivhost" -q "$here/job.lua" "$in" "$out" 4 >/dev/null
    rss+=("$(awk -F': ' '/Maximum resident/ {print $2}' "$work/time.txt")")
    sys+=("$(awk -F': ' '/System time/ {print $2}' "$work/time.txt")")
    user+=("$(awk -F': ' '/User time/ {print $2}' "$work/time.txt")")
  done
  peak=$(printf '%s\n' "${rss[@]}" | largest)
  awk -v kind="$kind" -v peak="$peak" -v bytes="$bitmap_bytes" -v runs="$runs" 'BEGIN {
    ratio = peak * 1024 / bytes
    target = kind == "jpg" ? (ratio <= 2.2 ? "   <= 2.2 met" : "   <= 2.2 MISSED") : ""
    printf "  peak RSS  %d MiB (largest of %d), %.2f x the bitmap%s\n", peak / 1024, runs, ratio, target
  }'
  echo "  user time median $(printf '%s\n' "${user[@]}" | median) s;" \
    "system time median $(printf '%s\n' "${sys[@]}" | median) s," \
    "max $(printf '%s\n' "${sys[@]}" | largest) s ($runs runs)"
  echo "  output $(stat -c %s "$out") bytes"
done
