#!/usr/bin/env bash
# Runs the end-to-end tests of a build under valgrind memcheck: every kivhost
# run, whether ctest starts it or run.cmake does for a command-line check.
# A test that fails, a memory error or a definite leak fails the pass.
#
#   scripts/memcheck.sh BUILD [LABEL]
#
# LABEL selects the tests (default e2e); a build without such tests has its
# GoogleTest units checked instead. Logs are kept in BUILD/memcheck/.
set -euo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
label=${2:-e2e}
logs="$build/memcheck"
rm -rf "$logs"
mkdir -p "$logs"

listing=$(ctest --test-dir "$build" -L "$label" --show-only=json-v1)
if [[ $(jq '.tests | length' <<<"$listing") -eq 0 ]]; then
  echo "memcheck: no tests labelled $label, checking every test"
  listing=$(ctest --test-dir "$build" --show-only=json-v1)
fi
count=$(jq '.tests | length' <<<"$listing")

failed=()
for ((i = 0; i < count; i++)); do
  name=$(jq -r ".tests[$i].name" <<<"$listing")
  dir=$(jq -r "[.tests[$i].properties[]? | select(.name == \"WORKING_DIRECTORY\") | .value][0] // \"$build\"" <<<"$listing")
  # Arguments may hold newlines (regular expressions of run.cmake).
  mapfile -d '' command < <(jq -j ".tests[$i].command[] | (., \"\\u0000\")" <<<"$listing")
  valgrind=(valgrind --tool=memcheck --error-exitcode=1 --errors-for-leak-kinds=definite
            --leak-check=full --suppressions="$here/memcheck.supp"
            --log-file="$logs/$name.%p.log")

  # run.cmake runs the program after "--": valgrind goes in front of it
  # rather than in front of cmake.
  wrapped=()
  inserted=no
  for arg in "${command[@]}"; do
    wrapped+=("$arg")
    if [[ $inserted == no && $arg == "--" && $(basename "${command[0]}") == cmake ]]; then
      wrapped+=("${valgrind[@]}")
      inserted=yes
    fi
  done
  [[ $inserted == yes ]] || wrapped=("${valgrind[@]}" "${command[@]}")

  if (cd "$dir" && "${wrapped[@]}") >"$logs/$name.out" 2>&1; then
    outcome=passed
  else
    outcome="FAILED (status $?)"
  fi
  for log in "$logs/$name".*.log; do
    # A log without a summary is a child that went on to run another
    # program (io.popen's shell), which memcheck does not follow.
    [[ -e "$log" ]] && grep -q "ERROR SUMMARY:" "$log" || continue
    if ! grep -q "ERROR SUMMARY: 0 errors" "$log"; then
      outcome="FAILED (memcheck: $(sed -n 's/.*ERROR SUMMARY: //p' "$log"))"
      cat "$log"
    fi
  done
  echo "memcheck: $name $outcome"
  if [[ $outcome != passed ]]; then
    failed+=("$name")
    tail -n 40 "$logs/$name.out"
  fi
done

if [[ ${#failed[@]} -ne 0 ]]; then
  echo "memcheck: ${#failed[@]} of $count failed: ${failed[*]}"
  exit 1
fi
echo "memcheck: all $count passed"
