#!/usr/bin/env bash
# Builds the Debian packages of debian/ (dpkg-buildpackage -us -uc -b) from a
# copy of the source tree, so that the build leaves nothing in the checkout
# or beside it: the copy is OUT/kiv-colorcorrection-VERSION/ and the
# packages land in OUT.
#
#   scripts/make-package.sh [OUT]     (OUT: default build-package)
#
# SOURCE_DATE_EPOCH defaults to the time of the last commit, so that two
# builds of one commit give the same packages wherever they run.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-package}
version=$(dpkg-parsechangelog -S Version)
source=$out/kiv-colorcorrection-$version

rm -rf "$out"
mkdir -p "$source"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  : "${SOURCE_DATE_EPOCH:=$(git log -1 --format=%ct)}"
  # Tracked and new files as they are in the working tree, without what is ignored.
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do
      [[ -e $file || -L $file ]] && printf '%s\0' "$file"
    done |
    tar --null -T - -cf - | tar -xf - -C "$source"
else
  tar --exclude='./build*' --exclude=./out -cf - . | tar -xf - -C "$source"
fi
export SOURCE_DATE_EPOCH
export DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}"
(cd "$source" && dpkg-buildpackage -us -uc -b)
ls "$out"/*.deb
