/*
 * Turns the colour codes of an nclx description into the bytes of an ICC profile with lcms2.
 * NclxProfile takes the chromaticities from PrimariesOf and one tone curve from Transfer, joins
 * them into an RGB profile and saves that to memory. Codes without an entry fall back to BT.709
 * primaries or the sRGB curve, so an unknown code is not a failure. When lcms2 fails, the result
 * is an empty string.
 */
#include "NclxProfile.h"

#include <lcms2.h>

#include <cmath>
#include <vector>

#include "LcmsProfile.h"

namespace kiv {

namespace {

// Owns the curve and frees it on every return. Copying is deleted because two owners would free it
// twice.
class ToneCurve {
 public:
  explicit ToneCurve(cmsToneCurve* curve) : m_curve(curve) {}
  ~ToneCurve() {
    if (m_curve != nullptr) cmsFreeToneCurve(m_curve);
  }
  ToneCurve(const ToneCurve&) = delete;
  ToneCurve& operator=(const ToneCurve&) = delete;
  cmsToneCurve* Get() const { return m_curve; }

 private:
  cmsToneCurve* m_curve;
};

// IEC 61966-2-1 and ITU-R BT.709 as lcms2's type 4: Y = (aX + b)^g above d,
// cX below.
const cmsFloat64Number kSrgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
// The two parts meet at d: 0.081 / 4.5 is 0.018, and ((0.081 + 0.099) / 1.099)^(1 / 0.45) is about
// 0.018 too.
const cmsFloat64Number kBt709[5] = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};

// SMPTE ST 2084 (PQ), relative to its 10000 cd/m2 peak.
double Pq(double v) {
  const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
  const double c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
  const double p = std::pow(v, 1 / m2);
  // Near black p falls below c1, and fmax then gives 0 instead of a negative base, for which pow
  // would return NaN. At v = 1, p is 1 and both 1 - c1 and c2 - c3 are 0.1640625, so the result is
  // 1.
  return std::pow(std::fmax(p - c1, 0) / (c2 - c3 * p), 1 / m1);
}

// ARIB STD-B67 (HLG), its inverse OETF.
double Hlg(double v) {
  const double a = 0.17883277, b = 1 - 4 * a, c = 0.5 - a * std::log(4 * a);
  // Both branches give 1/12 at v = 0.5, since the exponential is 4a there and 4a + b is 1. At v =
  // 1 the result is 1.
  return v <= 0.5 ? v * v / 3 : (std::exp((v - c) / a) + b) / 12;
}

// For curves that are not given here as a parametric type: samples `eotf` at 4096 even steps from
// 0 to 1.
cmsToneCurve* Tabulated(double (*eotf)(double)) {
  const int entries = 4096;
  std::vector<cmsFloat32Number> table(entries);
  for (int i = 0; i < entries; ++i) {
    // Dividing by entries - 1 makes the last sample fall exactly on 1.0.
    table[i] = static_cast<cmsFloat32Number>(eotf(double(i) / (entries - 1)));
  }
  // lcms2 copies the table, so the local vector may go.
  return cmsBuildTabulatedToneCurveFloat(nullptr, entries, table.data());
}

// Returns a new curve that the caller must free, or null when lcms2 cannot make it.
cmsToneCurve* Transfer(heif_transfer_characteristics transfer) {
  switch (transfer) {
    case heif_transfer_characteristic_ITU_R_BT_709_5:
    case heif_transfer_characteristic_ITU_R_BT_601_6:
    case heif_transfer_characteristic_ITU_R_BT_2020_2_10bit:
    case heif_transfer_characteristic_ITU_R_BT_2020_2_12bit:
      return cmsBuildParametricToneCurve(nullptr, 4, kBt709);
    case heif_transfer_characteristic_ITU_R_BT_470_6_System_M: return cmsBuildGamma(nullptr, 2.2);
    case heif_transfer_characteristic_ITU_R_BT_470_6_System_B_G: return cmsBuildGamma(nullptr, 2.8);
    case heif_transfer_characteristic_SMPTE_ST_428_1: return cmsBuildGamma(nullptr, 2.6);
    case heif_transfer_characteristic_linear: return cmsBuildGamma(nullptr, 1.0);
    case heif_transfer_characteristic_ITU_R_BT_2100_0_PQ: return Tabulated(Pq);
    case heif_transfer_characteristic_ITU_R_BT_2100_0_HLG: return Tabulated(Hlg);
    // Takes in the unspecified code along with those not listed above.
    default: return cmsBuildParametricToneCurve(nullptr, 4, kSrgb);
  }
}

// Red, green, blue and white (x, y) of ITU-T H.273's colour primaries.
struct Primaries {
  int m_code;
  double m_xy[8];
};

// BT.709 must stay first: PrimariesOf returns entry 0 for a code it does not find.
const Primaries kPrimaries[] = {
    {heif_color_primaries_ITU_R_BT_709_5,
     {0.640, 0.330, 0.300, 0.600, 0.150, 0.060, 0.3127, 0.3290}},
    {heif_color_primaries_ITU_R_BT_470_6_System_M,
     {0.670, 0.330, 0.210, 0.710, 0.140, 0.080, 0.310, 0.316}},
    {heif_color_primaries_ITU_R_BT_470_6_System_B_G,
     {0.640, 0.330, 0.290, 0.600, 0.150, 0.060, 0.3127, 0.3290}},
    {heif_color_primaries_ITU_R_BT_601_6,
     {0.630, 0.340, 0.310, 0.595, 0.155, 0.070, 0.3127, 0.3290}},
    {heif_color_primaries_SMPTE_240M, {0.630, 0.340, 0.310, 0.595, 0.155, 0.070, 0.3127, 0.3290}},
    {heif_color_primaries_generic_film, {0.681, 0.319, 0.243, 0.692, 0.145, 0.049, 0.310, 0.316}},
    {heif_color_primaries_ITU_R_BT_2020_2_and_2100_0,
     {0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.3290}},
    {heif_color_primaries_SMPTE_ST_428_1, {1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0 / 3, 1.0 / 3}},
    {heif_color_primaries_SMPTE_RP_431_2, {0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.314, 0.351}},
    {heif_color_primaries_SMPTE_EG_432_1,
     {0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.3127, 0.3290}},
    {heif_color_primaries_EBU_Tech_3213_E,
     {0.630, 0.340, 0.295, 0.605, 0.155, 0.077, 0.3127, 0.3290}},
};

// An unspecified or unknown code is taken as BT.709's (sRGB's) primaries.
const double* PrimariesOf(heif_color_primaries code) {
  for (const Primaries& entry : kPrimaries) {
    if (entry.m_code == code) return entry.m_xy;
  }
  return kPrimaries[0].m_xy;
}

}  // namespace

std::string NclxProfile(const heif_color_profile_nclx& nclx) {
  const double* xy = PrimariesOf(nclx.color_primaries);
  const cmsCIExyY white = {xy[6], xy[7], 1.0};
  const cmsCIExyYTRIPLE primaries = {{xy[0], xy[1], 1.0}, {xy[2], xy[3], 1.0}, {xy[4], xy[5], 1.0}};
  const ToneCurve curve(Transfer(nclx.transfer_characteristics));
  if (curve.Get() == nullptr) return std::string();
  // The three channels share one curve, which `curve` still owns and frees once.
  cmsToneCurve* curves[3] = {curve.Get(), curve.Get(), curve.Get()};
  const LcmsProfile profile(cmsCreateRGBProfile(&white, &primaries, curves));
  cmsUInt32Number size = 0;
  // With no buffer, lcms2 only reports the size needed; the second call below writes the bytes.
  if (profile.Get() == nullptr || !cmsSaveProfileToMem(profile.Get(), nullptr, &size) ||
      size == 0) {
    return std::string();
  }
  std::string bytes(size, '\0');
  if (!cmsSaveProfileToMem(profile.Get(), &bytes[0], &size)) return std::string();
  // Keeps the length that the second call reported.
  bytes.resize(size);
  return bytes;
}

}  // namespace kiv
