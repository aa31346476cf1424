#!/usr/bin/env bash
# Checks the installation as a user, a packager and a host developer meet
# it, away from the build tree:
#  - `make install PREFIX=...`: the installed kivhost balances the sample
#    from another directory;
#  - `make package`: the runtime packages unpacked (dpkg -x) into a
#    temporary root do the same, their library folder given to the loader as
#    the system's would be (KIV_PACKAGES=DIR takes packages built already);
#  - a small host program (Tests/install/) built once with pkg-config and
#    once with the CMake package, from the installed headers only, loads the
#    installed plug-in and runs both commands.
#
#   scripts/check-install.sh [BUILD]    (BUILD: the build to install, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
repository=$(pwd)
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH
# The version as CMake has it, from the one place that names it.
version=$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# The balance script on the sample, run from an empty directory by the
# kivhost below ROOT/PREFIX.
balance() {
  local prefix=$1 name=$2
  local examples=$prefix/share/kiv/examples
  mkdir -p "$work/run-$name"
  (cd "$work/run-$name" &&
    "$prefix/bin/kivhost" --version | grep -qx "kivhost $version" &&
    echo 'assert(GetAutoColor and GetAutoWhite, "a plug-in missing")' | "$prefix/bin/kivhost" -q - &&
    "$prefix/bin/kivhost" -q "$examples/autobalance.lua" "$examples/grace_hopper_warm.jpg" \
      balanced.jpg >offsets.txt)
  grep -q "^offsets: red -\?[0-9]*, green -\?[0-9]*, blue -\?[0-9]*$" "$work/run-$name/offsets.txt"
  test -s "$work/run-$name/balanced.jpg"
  echo "check-install: $name: $(cat "$work/run-$name/offsets.txt")"
  # kivbalance finds that kivhost and the installed script by itself.
  mkdir -p "$work/run-$name/photos"
  cp "$examples/grace_hopper_warm.jpg" "$work/run-$name/photos/"
  (cd "$work/run-$name" && "$prefix/bin/kivbalance" -q -o many photos)
  test -s "$work/run-$name/many/grace_hopper_warm.jpg"
  echo "check-install: $name: kivbalance wrote many/grace_hopper_warm.jpg"
}

make install BUILD="$build" PREFIX="$work/prefix"
balance "$work/prefix" install

packages=${KIV_PACKAGES:-}
if [[ -z $packages ]]; then
  make package
  packages=build-package
fi
for package in libkiv-bitmap1 libkiv-support1 kiv-plugins kiv-tools-common kiv-tools; do
  dpkg -x "$packages/${package}_"*.deb "$work/deb"
done
(export LD_LIBRARY_PATH=$work/deb/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH) &&
  balance "$work/deb/usr" deb)

# The small host, against the installed tree.
prefix=$work/prefix
plugin=$(echo "$prefix"/lib*/kiv/plugins/libkiv_ColorCorrection.so.1)
export PKG_CONFIG_PATH=$(dirname "$(echo "$prefix"/lib*/pkgconfig/kiv-bitmap.pc)")
g++ -std=c++17 -Wall -Wextra -o "$work/host-pkg-config" \
  "$repository/Tests/install/minimal_host.cpp" \
  $(pkg-config --cflags --libs kiv-bitmap kiv-support lua5.1) -ldl
cmake -S "$repository/Tests/install" -B "$work/host-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/host-cmake" >/dev/null

# The libraries carry no RUNPATH: a host of its own tells the loader where a
# tree away from the system folders keeps them.
for host in "$work/host-pkg-config" "$work/host-cmake/minimal_host"; do
  (cd "$work" && LD_LIBRARY_PATH=$(pkg-config --variable=libdir kiv-bitmap) "$host" "$plugin") \
    >"$work/host.out"
  for line in "GetAutoColor:OK" "ColorCorrection:OK" "offsets" "balanced pixel"; do
    grep -q "$line" "$work/host.out" || { cat "$work/host.out"; echo "check-install: $host: no '$line'"; exit 1; }
  done
  echo "check-install: $(basename "$host"): $(grep -E "^(offsets|balanced)" "$work/host.out" | tr '\t\n' '  ')"
done
echo "check-install: all passed"
