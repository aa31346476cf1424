#!/usr/bin/env bash
# Makes the file tree of the container image (packaging/container/
# Containerfile: Debian 12 and the project's runtime packages, installed by
# apt) with mmdebstrap, and runs in it, as the unprivileged user the image
# runs as: kivhost --version, the example script on the sample photo, and
# kivbalance on a folder of photos. Needs root (a chroot) and the Debian
# archive; says so and stops when either is missing.
#
#   scripts/check-image.sh [PACKAGES]    (PACKAGES: where `make package` put them)
set -euo pipefail
cd "$(dirname "$0")/.."
packages=$(cd "${1:-build-package}" && pwd)
mirror=${KIV_DEBIAN_MIRROR:-http://deb.debian.org/debian}
if [[ $(id -u) -ne 0 ]]; then
  echo "check-image: skipped: making the tree needs root"
  exit 0
fi
if ! command -v mmdebstrap >/dev/null; then
  echo "check-image: skipped: mmdebstrap is not installed (the ci profile brings it)"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runtime=()
for package in libkiv-bitmap1 libkiv-support1 kiv-plugins kiv-tools-common kiv-tools; do
  runtime+=("$(echo "$packages/${package}_"*.deb)")
done
mkdir "$work/debs"
cp "${runtime[@]}" "$work/debs/"

if ! mmdebstrap --variant=apt --mode=root --quiet \
  --customize-hook='copy-in "'"$work"'/debs" /tmp' \
  --customize-hook='chroot "$1" sh -c "apt-get install -y --no-install-recommends /tmp/debs/*.deb"' \
  --customize-hook='rm -rf "$1"/tmp/debs "$1"/var/lib/apt/lists/*' \
  bookworm "$work/root" "$mirror" >"$work/mmdebstrap.log" 2>&1; then
  if grep -qiE "could not resolve|failed to fetch|unable to connect|temporary failure" \
    "$work/mmdebstrap.log"; then
    echo "check-image: skipped: the Debian archive ($mirror) cannot be reached"
    exit 0
  fi
  cat "$work/mmdebstrap.log"
  echo "check-image: mmdebstrap failed" >&2
  exit 1
fi

# As the image runs: user 65534, in /tmp, with /proc as a container has it
# (kivhost finds its plug-in from /proc/self/exe).
mount -t proc proc "$work/root/proc"
trap 'umount "$work/root/proc" && rm -rf "$work"' EXIT
inside() { chroot --userspec=65534:65534 "$work/root" sh -c "cd /tmp && $1"; }
inside "kivhost --version" | tee "$work/version.txt"
grep -qx "kivhost 1.9.1" "$work/version.txt"
inside "kivhost -q /usr/share/kiv/examples/autobalance.lua \
  /usr/share/kiv/examples/grace_hopper_warm.jpg balanced.jpg" | tee "$work/offsets.txt"
grep -q "^offsets: red" "$work/offsets.txt"
test -s "$work/root/tmp/balanced.jpg"
inside "mkdir -p shoot/a && cp /usr/share/kiv/examples/grace_hopper_warm.jpg shoot/a/one.jpg &&
  cp balanced.jpg shoot/two.jpg && kivbalance --report reports/run.csv -o balanced shoot"
test -s "$work/root/tmp/balanced/a/one.jpg"
test -s "$work/root/tmp/balanced/two.jpg"
test -s "$work/root/tmp/reports/run.csv"
echo "check-image: Debian 12 tree with $(ls "$work/debs" | tr '\n' ' '): kivhost, the example and kivbalance ran"
