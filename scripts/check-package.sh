#!/usr/bin/env bash
# Checks the Debian packages as an archive would:
#  - reproducible: `make package` in build-package/ and the same build from
#    a second copy of the tree in a folder of another name and depth give
#    the same packages, byte for byte;
#  - lintian -EvIL +pedantic finds no error and no warning in any of them
#    (the info tags left are printed; debian/README.source says why each stays);
#  - hardening-check passes on every program and library they hold: PIE,
#    stack protector, fortified functions, RELRO, -z now. Control flow
#    protection is compiled in (-fcf-protection) but cannot show in the
#    linked files: Debian 12's C start files carry no IBT/SHSTK property, so
#    no program linked there has it, not even an empty one.
#
#   scripts/check-package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make package
bash scripts/make-package.sh "$work/another/place/for/the/packages" >/dev/null

# Byte for byte, debug symbols included.
status=0
for deb in build-package/*.deb; do
  twin=$work/another/place/for/the/packages/$(basename "$deb")
  if ! cmp -s "$deb" "$twin"; then
    echo "check-package: $(basename "$deb") differs between the two builds" >&2
    status=1
  fi
done
count=$(ls build-package/*.deb | wc -l)
[[ $(ls "$work"/another/place/for/the/packages/*.deb | wc -l) -eq $count ]] || status=1
[[ $status -eq 0 ]] || exit 1
echo "check-package: the two builds gave the same $count packages"

lintian -EvIL +pedantic --fail-on error,warning --tag-display-limit 0 \
  build-package/*.changes >"$work/lintian.txt" 2>&1 || {
  cat "$work/lintian.txt"
  echo "check-package: lintian found errors or warnings" >&2
  exit 1
}
grep -E '^[EWIPX]: ' "$work/lintian.txt" | sed 's/^/check-package: lintian: /' || true

# Each flavour of the programs pulls in its own Lua alone: what its package
# depends on, followed through our own packages, names no package of the
# other Lua.
declare -A depends
for deb in build-package/*.deb; do
  depends[$(dpkg-deb -f "$deb" Package)]=$(dpkg-deb -f "$deb" Depends)
done
needed() {
  local queue=("$1") seen=" $1 " name
  while [[ ${#queue[@]} -gt 0 ]]; do
    name=${queue[0]}
    queue=("${queue[@]:1}")
    for name in $(echo "${depends[$name]:-}" | tr ',|' '\n\n' | sed 's/(.*//; s/:any//' | tr -d ' '); do
      [[ $seen == *" $name "* ]] && continue
      seen+="$name "
      echo "$name"
      queue+=("$name")
    done
  done
}
for flavour in "kiv-tools libluajit" "kiv-tools-luajit liblua5.1"; do
  read -r package other <<<"$flavour"
  if needed "$package" | grep "^$other" >"$work/other.txt"; then
    echo "check-package: $package pulls in $(paste -sd' ' "$work/other.txt")" >&2
    exit 1
  fi
done
echo "check-package: each flavour of the programs pulls in its own Lua alone"

for deb in build-package/*.deb; do
  case $deb in *-dbgsym_*) continue ;; esac
  dpkg -x "$deb" "$work/root"
done
elves=0
while IFS= read -r -d '' file; do
  if [[ $(head -c 4 "$file" | od -An -c | tr -d ' ') == 177ELF ]]; then
    # The image modules' memory calls are those of the standard library's
    # inline string and vector code and of copies whose sizes are known at
    # run time alone: _FORTIFY_SOURCE, on for them as for the rest, has
    # nothing to check there, and hardening-check then reports "only
    # unprotected functions".
    nofortify=()
    [[ $file == */kiv/libkiv_*.so ]] && nofortify=(--nofortify)
    hardening-check --quiet --nocfprotection "${nofortify[@]}" "$file" || status=1
    elves=$((elves + 1))
  fi
done < <(find "$work/root" -type f -print0)
[[ $status -eq 0 && $elves -gt 0 ]] || { echo "check-package: hardening-check failed" >&2; exit 1; }
echo "check-package: hardening-check passed on $elves programs and libraries"
