#!/usr/bin/env bash
# Writes the white-balance fuzzer's seeds that carry an ICC profile: real
# profiles from colord-data and icc-profiles-free (the small ones) and Display
# P3 and Rec. 2020 profiles made here with lcms2, each as the fuzzer reads
# it: "ICC:", the profile's length in 4 bytes (big-endian), the profile, then
# the calls (the bytes of an existing seed).
#
#   scripts/make-icc-seeds.sh [CORPUS]     (default fuzz/corpus/whitebalance)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
corpus=${1:-$here/fuzz/corpus/whitebalance}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/make.c" <<'C'
#include <lcms2.h>
#include <stdio.h>

/* A matrix/TRC profile of D65 white, the given primaries and curve. */
static int save(const char* path, const char* name, const cmsCIExyYTRIPLE* primaries,
                const double curve[5]) {
  const cmsCIExyY white = {0.3127, 0.3290, 1};
  cmsToneCurve* tone = cmsBuildParametricToneCurve(NULL, 4, curve);
  cmsToneCurve* curves[3] = {tone, tone, tone};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, primaries, curves);
  cmsMLU* text = cmsMLUalloc(NULL, 1);
  cmsMLUsetASCII(text, "en", "US", name);
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
  const int saved = cmsSaveProfileToFile(profile, path);
  cmsMLUfree(text);
  cmsFreeToneCurve(tone);
  cmsCloseProfile(profile);
  return saved ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const cmsCIExyYTRIPLE p3 = {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
  const cmsCIExyYTRIPLE rec2020 = {{0.708, 0.292, 1}, {0.170, 0.797, 1}, {0.131, 0.046, 1}};
  const double srgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  const double rec709[5] = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};
  return save(argv[1], "Display P3", &p3, srgb) | save(argv[2], "Rec. 2020", &rec2020, rec709);
}
C
# shellcheck disable=SC2046
cc -o "$work/make" "$work/make.c" $(pkg-config --cflags --libs lcms2)
"$work/make" "$work/display-p3.icc" "$work/rec-2020.icc"

icc=/usr/share/color/icc
profiles=("$work/display-p3.icc" "$work/rec-2020.icc" "$icc/sRGB.icc" "$icc/Gray.icc"
          "$icc/compatibleWithAdobeRGB1998.icc" "$icc/LStar-RGB.icc" "$icc/CineonLog_M.icc")
# The calls: the three longest seeds without a profile, for every profile.
mapfile -t calls < <(find "$corpus" -maxdepth 1 -type f ! -name 'icc-*' -printf '%s %p\n' | sort -k1,1nr -k2 | head -n 3 | cut -d' ' -f2-)
for profile in "${profiles[@]}"; do
  name=$(basename "$profile" .icc | tr 'A-Z' 'a-z')
  for i in "${!calls[@]}"; do
    {
      printf 'ICC:'
      printf '%08x' "$(stat -c %s "$profile")" | xxd -r -p
      cat "$profile" "${calls[$i]}"
    } >"$corpus/icc-$name-$i"
  done
done
