#!/bin/bash
# The whole one-photo job (load, estimate, apply, save) at 24 megapixels in
# one kivhost process, for JPEG and PNG, and PNG once more with one
# compression thread (KIV_THREADS=1): the wall time of each phase (by
# difference of the medians of runs that stop after it, so phases of a few
# milliseconds are within the noise), and over RUNS runs of the whole job the
# processor time of each phase, the peak RSS and the median and largest
# system time.
#   bench/job.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$1
runs=${2:-9}
here=$(cd "$(dirname "$0")" && pwd)
work=$build/job
mkdir -p "$work"
[ -f "$work/photo24.png" ] && [ -f "$work/photo1.png" ] ||
  /usr/bin/python3 "$here/make_photos.py" "$here/../examples/grace_hopper_warm.jpg" "$work"
kivhost=$build/kivhost
width=4000 height=6000
bitmap_bytes=$((width * 3 * height))

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
largest() { sort -g | tail -1; }

# Median wall time in seconds of RUNS runs of the command.
timed() {
  if ! hyperfine -N --style none --warmup 1 --runs "$runs" --export-json "$work/phase.json" \
    "$*" >/dev/null 2>"$work/hyperfine.txt"; then
    cat "$work/hyperfine.txt" >&2
    exit 1
  fi
  /usr/bin/python3 -c \
    'import json, sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' \
    "$work/phase.json"
}

# job LABEL THREADS FILE PHASES: PHASES 4 times each phase, 1 the whole job.
job() {
  local label=$1 threads=$2 kind=$3 phases=$4
  local in=$work/photo24.$kind out=$work/out.$kind
  local run=(env "KIV_THREADS=$threads" "$kivhost" -q "$here/job.lua" "$in" "$out")
  echo "== $label: $(stat -c %s "$in") bytes in =="
  local previous=0 name=(- load estimate apply save) total phase first=$((5 - phases))
  for ((phase = first; phase <= 4; ++phase)); do
    total=$(timed "${run[*]} $phase")
    if ((phases == 1)); then
      awk -v total="$total" -v runs="$runs" \
        'BEGIN {printf "  whole job %7.3f s   (median of %d)\n", total, runs}'
    else
      awk -v name="${name[$phase]}" -v total="$total" -v previous="$previous" -v runs="$runs" \
        'BEGIN {printf "  %-9s %7.3f s   (job to here %.3f s, median of %d)\n", name, total - previous, total, runs}'
    fi
    previous=$total
  done
  local rss=() sys=() user=() n
  : >"$work/cpu.txt"
  for ((n = 0; n < runs; ++n)); do
    /usr/bin/time -v -o "$work/time.txt" "${run[@]}" 4 cpu >>"$work/cpu.txt"
    rss+=("$(awk -F': ' '/Maximum resident/ {print $2}' "$work/time.txt")")
    sys+=("$(awk -F': ' '/System time/ {print $2}' "$work/time.txt")")
    user+=("$(awk -F': ' '/User time/ {print $2}' "$work/time.txt")")
  done
  local line="  processor time by phase (medians):" phaseName
  for phaseName in load estimate apply save; do
    line+=" $phaseName $(grep -o "$phaseName=[0-9.]*" "$work/cpu.txt" | cut -d= -f2 | median) s"
  done
  echo "$line"
  local peak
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
}

echo "The 24 MP job in one kivhost process (${width}x${height}, bitmap $((bitmap_bytes / 1048576)) MiB), $(nproc) CPUs"
job "JPEG" "$(nproc)" jpg 4
job "PNG" "$(nproc)" png 4
job "PNG, one compression thread (KIV_THREADS=1)" 1 png 1
