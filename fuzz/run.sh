#!/usr/bin/env bash
# Runs every fuzzer that was built in BUILD for SECONDS, all at once (one
# process each), starting from the seed corpus in fuzz/corpus/<name>/; the
# fuzzers are the fuzz/<name>_fuzzer.cpp files.
#
#   fuzz/run.sh BUILD SECONDS [CORPUS_ROOT]
#
# Without CORPUS_ROOT each run works on a throw-away copy of the seeds; with
# it the corpus grows in CORPUS_ROOT/<name>/ from run to run. The repository
# is never written. Each fuzzer runs in a directory of its own, which also
# gives it a cancellation semaphore of its own. A failing input is kept in
# BUILD/fuzz-artifacts/ and the script ends with status 1.
set -euo pipefail

build=$(cd "$1" && pwd)
seconds=$2
corpus_root=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
seeds=$here/corpus
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
[[ -n "$corpus_root" ]] && mkdir -p "$corpus_root" && corpus_root=$(cd "$corpus_root" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One fuzzer's run, its output in its log.
fuzz_one() {
  local name=$1 corpus=$2
  cd "$work/$name/run" &&
    ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
    LSAN_OPTIONS=suppressions="$here/../Tests/lsan.supp" \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/${name}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 -timeout=25 \
      -rss_limit_mb=4096 -malloc_limit_mb=4096 \
      -artifact_prefix="$artifacts/$name-" "$corpus" >"$work/$name/log" 2>&1
}

declare -A pids corpora
for source in "$here"/*_fuzzer.cpp; do
  name=$(basename "$source" _fuzzer.cpp)
  if [[ ! -x "$build/${name}_fuzzer" ]]; then
    echo "fuzz: ${name}_fuzzer was not built, skipped"
    continue
  fi
  if [[ -n "$corpus_root" ]]; then
    corpus="$corpus_root/$name"
  else
    corpus="$work/$name/corpus"
  fi
  mkdir -p "$corpus" "$work/$name/run"
  cp -n "$seeds/$name"/* "$corpus"/ 2>/dev/null || true
  echo "fuzz: $name for ${seconds}s from $(ls "$corpus" | wc -l) inputs"
  fuzz_one "$name" "$corpus" &
  pids[$name]=$!
  corpora[$name]=$corpus
done
if [[ ${#pids[@]} -eq 0 ]]; then
  echo "fuzz: no fuzzers in $build"
  exit 1
fi

status=0
for name in $(printf '%s\n' "${!pids[@]}" | sort); do
  log="$work/$name/log"
  if wait "${pids[$name]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $name passed: ${runs:-?} executions, corpus of $(ls "${corpora[$name]}" | wc -l) inputs"
  else
    status=1
    tail -n 60 "$log"
    echo "fuzz: $name FAILED; the input is in $artifacts/"
  fi
done
exit $status
