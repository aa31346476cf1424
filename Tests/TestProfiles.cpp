/*
 * Builds small ICC profiles in memory and runs lcms2 conversions and colour differences, so that
 * tests have inputs and reference results. The matrix profiles start from a table of colour
 * spaces, get a description and leave as strings of bytes; the LUT profile takes its curve and
 * colorants from the sRGB one. Conversions go the other way, opening such bytes again, with an
 * empty string standing for sRGB. Pixels are packed blue, green, red throughout, with no row
 * padding.
 */
#include "TestProfiles.h"

#include <lcms2.h>

#include <cmath>
#include <cstdlib>
#include <map>

namespace kivtest {

namespace {

// One matrix-and-curve RGB space. The sign of curveType is only a marker for MakeRgb: 4 picks the
// sRGB constants and -4 the Rec. 709 ones, both built as type 4, while 1 is a plain gamma read
// from curve[0].
struct RgbSpace {
  cmsCIExyY white;
  cmsCIExyYTRIPLE primaries;
  int curveType;  // lcms2's parametric curve type
  double curve[5];
};

// Order of lcms2's type 4: g, a, b, c, d, giving (a*x + b)^g from d upwards and c*x below it. At x
// = 0.04045 the linear part gives 0.04045 / 12.92, about 0.00313.
const double kSrgbCurve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
const double kRec709Curve[5] = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};
const cmsCIExyY kD65 = {0.3127, 0.3290, 1}, kD50 = {0.3457, 0.3585, 1};

const std::map<std::string, RgbSpace>& Spaces() {
  static const std::map<std::string, RgbSpace> spaces = {
      {"sRGB", {kD65, {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}}, 4, {}}},
      {"Display P3", {kD65, {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}}, 4, {}}},
      {"Adobe RGB", {kD65, {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}}, 1, {563 / 256.0}}},
      {"ProPhoto RGB",
       {kD50, {{0.7347, 0.2653, 1}, {0.1596, 0.8404, 1}, {0.0366, 0.0001, 1}}, 1, {1.8}}},
      {"Rec. 2020", {kD65, {{0.708, 0.292, 1}, {0.170, 0.797, 1}, {0.131, 0.046, 1}}, -4, {}}},
  };
  return spaces;
}

// Takes over the profile and closes it, so callers must not use the handle afterwards. The first
// call, without a buffer, only asks for the size; the second fills the string.
std::string Save(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::string bytes(size, '\0');
  cmsSaveProfileToMem(profile, &bytes[0], &size);
  cmsCloseProfile(profile);
  return bytes;
}

// The tag keeps its own copy of the text, so it is freed here.
void Describe(cmsHPROFILE profile, const std::string& name) {
  cmsMLU* text = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(text, "en", "US", name.c_str());
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
  cmsMLUfree(text);
}

// An unknown name throws std::out_of_range from at(). The caller owns the returned handle and must
// close it or pass it to Save.
cmsHPROFILE MakeRgb(const std::string& name) {
  const RgbSpace& space = Spaces().at(name);
  const double* params = space.curveType == 4 ? kSrgbCurve : space.curve;
  if (space.curveType == -4) params = kRec709Curve;
  // lcms2 reads a negative type as the inverse curve, hence the absolute value: -4 must still
  // build the forward one.
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, std::abs(space.curveType), params);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&space.white, &space.primaries, curves);
  cmsFreeToneCurve(curve);
  Describe(profile, name);
  return profile;
}

cmsHPROFILE Open(const std::string& bytes) {
  return bytes.empty()
             ? cmsCreate_sRGBProfile()
             : cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size()));
}

// Inverse of a row-major 3x3 matrix, which must not be singular. The two arrays must be distinct,
// as m is still read while inverse is written.
void Invert(const double m[9], double inverse[9]) {
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      // Taking the other rows and columns cyclically gives each cofactor its sign without a
      // separate step, and swapping r and c transposes. For r = 0, c = 1 the entry is (m[7] * m[2]
      // - m[8] * m[1]) / det.
      const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      inverse[3 * r + c] =
          (m[3 * r1 + c1] * m[3 * r2 + c2] - m[3 * r1 + c2] * m[3 * r2 + c1]) / det;
    }
}

}  // namespace

std::string RgbProfile(const std::string& name) { return Save(MakeRgb(name)); }

// Each name must be a key of Spaces(), or RgbProfile throws for it.
const std::vector<std::string>& RgbProfileNames() {
  static const std::vector<std::string> names = {"sRGB", "Display P3", "Adobe RGB", "ProPhoto RGB",
                                                 "Rec. 2020"};
  return names;
}

std::string LutProfile(bool bothWays) {
  cmsHPROFILE srgb = MakeRgb("sRGB");
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  // With version 4 lcms2 stores these pipelines as curves and a matrix; for older versions it
  // picks the lut8 or lut16 types.
  cmsSetProfileVersion(profile, 4.3);
  cmsSetDeviceClass(profile, cmsSigDisplayClass);
  cmsSetColorSpace(profile, cmsSigRgbData);
  cmsSetPCS(profile, cmsSigXYZData);
  Describe(profile, "sRGB by LUT");
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  // The sRGB profile's own pipelines, written as LUTs.
  cmsPipeline* toPcs = cmsPipelineAlloc(nullptr, 3, 3);
  cmsPipeline* fromPcs = cmsPipelineAlloc(nullptr, 3, 3);
  // The curve and the colorants read below belong to srgb, which therefore stays open until the
  // pipelines are built.
  const cmsToneCurve* trc = static_cast<const cmsToneCurve*>(cmsReadTag(srgb, cmsSigRedTRCTag));
  cmsToneCurve* inverse = cmsReverseToneCurve(trc);
  const cmsToneCurve* curves[3] = {trc, trc, trc};
  const cmsToneCurve* inverses[3] = {inverse, inverse, inverse};
  double toXyz[9], fromXyz[9];
  const cmsTagSignature tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                   cmsSigBlueColorantTag};
  for (int c = 0; c < 3; ++c) {
    const cmsCIEXYZ* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(srgb, tags[c]));
    // PCS XYZ in lcms2's 0..1 encoding scale of 1 + 32767/32768.
    const double scale = 1 / (1 + 32767.0 / 32768);
    // Each colorant fills a column, so the matrix takes linear red, green, blue to X, Y, Z. The
    // scale is 32768 / 65535, so a Y of 1 becomes about 0.50001.
    toXyz[0 + c] = xyz->X * scale;
    toXyz[3 + c] = xyz->Y * scale;
    toXyz[6 + c] = xyz->Z * scale;
  }
  Invert(toXyz, fromXyz);
  // As lcms2 writes LUTs without a grid: curves, a matrix, curves.
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  // Identity curves fill the place on the XYZ side, last on the way to the PCS and first on the
  // way back, and change no value.
  cmsToneCurve* linears[3] = {linear, linear, linear};
  cmsPipelineInsertStage(toPcs, cmsAT_END,
                         cmsStageAllocToneCurves(nullptr, 3, const_cast<cmsToneCurve**>(curves)));
  cmsPipelineInsertStage(toPcs, cmsAT_END, cmsStageAllocMatrix(nullptr, 3, 3, toXyz, nullptr));
  cmsPipelineInsertStage(toPcs, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, linears));
  cmsPipelineInsertStage(fromPcs, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, linears));
  cmsPipelineInsertStage(fromPcs, cmsAT_END, cmsStageAllocMatrix(nullptr, 3, 3, fromXyz, nullptr));
  cmsPipelineInsertStage(fromPcs, cmsAT_END,
                         cmsStageAllocToneCurves(nullptr, 3, const_cast<cmsToneCurve**>(inverses)));
  cmsFreeToneCurve(linear);
  cmsWriteTag(profile, cmsSigAToB0Tag, toPcs);
  // Without this tag the profile has neither a table nor matrix tags to convert by into it, so it
  // serves only as a source.
  if (bothWays) cmsWriteTag(profile, cmsSigBToA0Tag, fromPcs);
  cmsPipelineFree(toPcs);
  cmsPipelineFree(fromPcs);
  cmsFreeToneCurve(inverse);
  cmsCloseProfile(srgb);
  return Save(profile);
}

std::string GreyProfile() {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
  cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
  cmsFreeToneCurve(curve);
  Describe(profile, "Grey 2.2");
  return Save(profile);
}

std::string DeviceLink() {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 1.5);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE link = cmsCreateLinearizationDeviceLink(cmsSigRgbData, curves);
  cmsFreeToneCurve(curve);
  return Save(link);
}

// Changes only the header's colour space; the tags stay those of sRGB. Any text other than exactly
// "CMYK" gives Lab.
std::string RgbProfileCalled(const char* colorSpace) {
  cmsHPROFILE profile = MakeRgb("sRGB");
  cmsSetColorSpace(profile, std::string(colorSpace) == "CMYK" ? cmsSigCmykData : cmsSigLabData);
  return Save(profile);
}

std::string ConvertPixels(const std::string& pixels, const std::string& from,
                          const std::string& to) {
  cmsHPROFILE in = Open(from), out = Open(to);
  // Without optimisation lcms2 evaluates the profiles' own stages instead of a precalculated
  // shortcut, which keeps the reference exact.
  cmsHTRANSFORM transform = cmsCreateTransform(in, TYPE_BGR_8, out, TYPE_BGR_8,
                                               INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE);
  std::string converted(pixels.size(), '\0');
  cmsDoTransform(transform, pixels.data(), &converted[0],
                 static_cast<cmsUInt32Number>(pixels.size() / 3));
  cmsDeleteTransform(transform);
  cmsCloseProfile(in);
  cmsCloseProfile(out);
  return converted;
}

// Both pictures are taken as sRGB and compared in Lab. The count comes from a, so b must hold at
// least as many pixels.
std::vector<double> PixelDifferences(const std::string& a, const std::string& b) {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile(), lab = cmsCreateLab4Profile(nullptr);
  cmsHTRANSFORM toLab = cmsCreateTransform(srgb, TYPE_BGR_8, lab, TYPE_Lab_DBL,
                                           INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE);
  const std::size_t pixels = a.size() / 3;
  std::vector<cmsCIELab> labA(pixels), labB(pixels);
  cmsDoTransform(toLab, a.data(), labA.data(), static_cast<cmsUInt32Number>(pixels));
  cmsDoTransform(toLab, b.data(), labB.data(), static_cast<cmsUInt32Number>(pixels));
  std::vector<double> differences(pixels);
  for (std::size_t i = 0; i < pixels; ++i)
    differences[i] = cmsCIE2000DeltaE(&labA[i], &labB[i], 1, 1, 1);
  cmsDeleteTransform(toLab);
  cmsCloseProfile(srgb);
  cmsCloseProfile(lab);
  return differences;
}

// Differences of 1, 2 and 6 give 3; empty pictures give 0 rather than 0 / 0.
double MeanDifference(const std::string& a, const std::string& b) {
  const std::vector<double> differences = PixelDifferences(a, b);
  double sum = 0;
  for (double d : differences) sum += d;
  return differences.empty() ? 0 : sum / differences.size();
}

}  // namespace kivtest
