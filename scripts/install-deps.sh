#!/usr/bin/env bash
# Installs the Debian packages that one kind of work needs, and nothing when
# they are all present. Needs root (or sudo) only when something is missing.
#
#   scripts/install-deps.sh [--check] [PROFILE ...]
#
# --check  installs nothing: names what is missing and fails if anything is
#
# build    building the programs and `make demo` (the default)
# luajit   what the LuaJIT flavour adds (`make install-luajit`)
# test     what the tests add (GoogleTest, LuaJIT for the second flavour, Python
#          for the kivbalance tests, headless Chromium for the contact sheet's,
#          real ICC profiles for the colour spaces', heif-enc, heif-convert,
#          cjxl and djxl for the HEIF and JPEG XL files)
# bench    what `make bench` adds
# train    what `make train` needs (the training of the auto estimator: numpy,
#          scipy, PIL; skimage for the data's scorer)
# package  what `make package` adds (debhelper, dpkg-shlibdeps, LuaJIT for its
#          second flavour) and its checks (lintian, hardening-check)
# ci       everything `.ci/run` needs: the above, clang for the fuzzers,
#          valgrind, clang-format, the tools of the many-machine recipes'
#          test (ssh, GNU parallel, Slurm, munge, PyYAML) and mmdebstrap for the
#          image tree
set -euo pipefail

profile_build=(
  build-essential cmake pkg-config make
  liblua5.1-0-dev libboost-dev liblog4cplus-dev libpng-dev zlib1g-dev
  libjpeg-dev libtiff-dev libwebp-dev libexiv2-dev libdeflate-dev liblcms2-dev
  libheif-dev libjxl-dev
)
profile_test=(libluajit-5.1-dev libgtest-dev libgmock-dev libturbojpeg0-dev python3 python3-pil
              chromium chromium-driver python3-selenium colord-data icc-profiles-free
              libheif-examples libjxl-tools)
profile_bench=(libbenchmark-dev hyperfine time python3 python3-pil libvips-tools
               libheif-examples libjxl-tools)
profile_train=(python3 python3-numpy python3-scipy python3-pil python3-skimage)
profile_luajit=(libluajit-5.1-dev)
profile_package=(dpkg-dev file debhelper lintian devscripts libluajit-5.1-dev)
profile_ci=(clang libclang-rt-dev valgrind jq clang-format
            openssh-server openssh-client parallel slurm-wlm munge python3-yaml mmdebstrap)

check=false
if [[ ${1:-} == --check ]]; then
  check=true
  shift
fi
[[ $# -gt 0 ]] || set -- build
packages=("${profile_build[@]}")
for profile in "$@"; do
  case $profile in
    build) ;;
    luajit) packages+=("${profile_luajit[@]}") ;;
    test) packages+=("${profile_test[@]}") ;;
    bench) packages+=("${profile_bench[@]}") ;;
    train) packages+=("${profile_train[@]}") ;;
    package) packages+=("${profile_package[@]}") ;;
    ci)
      packages+=("${profile_test[@]}" "${profile_bench[@]}" "${profile_train[@]}"
                 "${profile_package[@]}" "${profile_ci[@]}")
      ;;
    *)
      echo "install-deps: unknown profile '$profile' (build, luajit, test, bench, train, package or ci)" >&2
      exit 2
      ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0
if $check; then
  echo "missing packages: ${missing[*]}" >&2
  echo "make deps DEPS_PROFILES='$*' installs them (or run make with KIV_INSTALL_DEPS=1)" >&2
  exit 1
fi

echo "installing: ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
