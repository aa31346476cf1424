#include "ColorSpace.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "SrgbCurve.h"

namespace kiv {

ColorSpace::~ColorSpace() {
  if (m_toLinear != nullptr) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(m_toLinear));
  if (m_fromLinear != nullptr) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(m_fromLinear));
  if (m_context != nullptr) cmsDeleteContext(static_cast<cmsContext>(m_context));
}

namespace {

// Entries of an encode table: the steps, and slack for reading four bytes
// at any of them.
const unsigned kEncodeEntries = kEncodeSteps + 3;

// A matrix/TRC profile's matrix into the working space may differ from the
// identity by this much and still count as one: the colorants of an sRGB
// profile are rounded to 16-bit fractions.
const double kIdentityTolerance = 2e-3;

// lcms2's complaints while a profile is read: the first one is kept for the
// note, and nothing is printed.
struct Complaints {
  char first[120] = {};
};

void Record(cmsContext context, cmsUInt32Number, const char* text) {
  Complaints* complaints = static_cast<Complaints*>(cmsGetContextUserData(context));
  if (complaints != nullptr && complaints->first[0] == '\0' && text != nullptr)
    std::snprintf(complaints->first, sizeof complaints->first, "%s", text);
}

void Silent(cmsContext, cmsUInt32Number, const char*) {}

// Profiles and tone curves freed when the build is done.
struct Handles {
  std::vector<cmsHPROFILE> profiles;
  std::vector<cmsToneCurve*> curves;
  ~Handles() {
    for (cmsHPROFILE profile : profiles) cmsCloseProfile(profile);
    for (cmsToneCurve* curve : curves) cmsFreeToneCurve(curve);
  }
};

bool Invert(const double m[3][3], double inverse[3][3]) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (!std::isfinite(det) || std::fabs(det) < 1e-9) return false;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      // The cofactor of (c, r), divided by the determinant.
      const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      inverse[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
    }
  return true;
}

void Multiply(const double a[3][3], const double b[3][3], double product[3][3]) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      product[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c];
}

// The profile's colorants as the columns of its matrix to the D50 PCS.
bool Colorants(cmsHPROFILE profile, double m[3][3]) {
  const cmsTagSignature tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                   cmsSigBlueColorantTag};
  for (int c = 0; c < 3; ++c) {
    const cmsCIEXYZ* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, tags[c]));
    if (xyz == nullptr) return false;
    m[0][c] = xyz->X;
    m[1][c] = xyz->Y;
    m[2][c] = xyz->Z;
  }
  return true;
}

// The working space as a profile: sRGB's primaries and white, linear
// curves; lcms2 adapts its colorants to the D50 PCS by Bradford.
cmsHPROFILE WorkingProfile(cmsContext context, Handles* handles) {
  const cmsCIExyY white = {0.3127, 0.3290, 1};
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
  cmsToneCurve* linear = cmsBuildGamma(context, 1.0);
  if (linear == nullptr) return nullptr;
  handles->curves.push_back(linear);
  cmsToneCurve* curves[3] = {linear, linear, linear};
  cmsHPROFILE profile = cmsCreateRGBProfileTHR(context, &white, &primaries, curves);
  if (profile != nullptr) handles->profiles.push_back(profile);
  return profile;
}

// The encode table of `curve` (code 0..1 to linear light): linear light to
// the nearest code through the curve's inverse as lcms2 makes it.
bool EncodeTable(const cmsToneCurve* curve, Handles* handles,
                 std::unique_ptr<unsigned char[]>* out) {
  cmsToneCurve* inverse = cmsReverseToneCurve(curve);
  if (inverse == nullptr) return false;
  handles->curves.push_back(inverse);
  out->reset(new (std::nothrow) unsigned char[kEncodeEntries]);
  if (!*out) return false;
  for (unsigned i = 0; i < kEncodeSteps; ++i) {
    const double code = std::floor(
        cmsEvalToneCurveFloat(inverse, static_cast<cmsFloat32Number>(EncodeLight(i))) * 255 + 0.5);
    (*out)[i] = static_cast<unsigned char>(code < 0 ? 0 : code > 255 ? 255 : code);
  }
  for (unsigned i = kEncodeSteps; i < kEncodeEntries; ++i) (*out)[i] = (*out)[kEncodeSteps - 1];
  return true;
}

// The curves of a matrix/TRC or grey profile into `space`. False when one
// is missing or cannot be inverted.
bool ReadCurves(cmsHPROFILE profile, bool grey, Handles* handles, ColorSpace* space) {
  const cmsTagSignature tags[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
  for (int c = 0; c < 3; ++c) {
    const cmsToneCurve* curve =
        static_cast<const cmsToneCurve*>(cmsReadTag(profile, grey ? cmsSigGrayTRCTag : tags[c]));
    if (curve == nullptr || !EncodeTable(curve, handles, &space->m_encode[c])) return false;
    for (int code = 0; code < 256; ++code) {
      const float value = cmsEvalToneCurveFloat(curve, code / 255.0f);
      if (!std::isfinite(value)) return false;
      space->m_decode[c][code] = value;
      const float clamped = value > 0 ? (value < 1 ? value : 1) : 0;
      space->m_decode16[c][code] = static_cast<std::uint16_t>(std::lround(clamped * 65535));
    }
  }
  space->m_sameCurves =
      std::memcmp(space->m_decode16[0], space->m_decode16[1], sizeof space->m_decode16[0]) == 0 &&
      std::memcmp(space->m_decode16[1], space->m_decode16[2], sizeof space->m_decode16[0]) == 0;
  return true;
}

// The matrix of a matrix/TRC profile into the working space, as lcms2
// converts between two such profiles: the profile's colorants into the D50
// PCS, then out of it by the working profile's.
bool ReadMatrix(cmsHPROFILE profile, cmsHPROFILE working, ColorSpace* space) {
  double toPcs[3][3], workingToPcs[3][3], fromPcs[3][3];
  if (!Colorants(profile, toPcs) || !Colorants(working, workingToPcs) ||
      !Invert(workingToPcs, fromPcs))
    return false;
  Multiply(fromPcs, toPcs, space->m_toWorking);
  if (!Invert(space->m_toWorking, space->m_fromWorking)) return false;
  double largest = 0;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      largest = std::fmax(largest, std::fabs(space->m_toWorking[r][c] - (r == c ? 1 : 0)));
  space->m_kind = largest <= kIdentityTolerance ? SPACE_CURVES : SPACE_MATRIX;
  return true;
}

// A LUT-based profile: lcms2's transforms to the working space and back.
const char* MakeTransforms(cmsContext context, cmsHPROFILE profile, cmsHPROFILE working,
                           ColorSpace* space) {
  const cmsUInt32Number intent = INTENT_RELATIVE_COLORIMETRIC, flags = cmsFLAGS_NOCACHE;
  space->m_toLinear =
      cmsCreateTransformTHR(context, profile, TYPE_BGR_8, working, TYPE_RGB_FLT, intent, flags);
  if (space->m_toLinear == nullptr) return "lcms2 cannot transform from it";
  space->m_fromLinear =
      cmsCreateTransformTHR(context, working, TYPE_RGB_FLT, profile, TYPE_BGR_8, intent, flags);
  if (space->m_fromLinear == nullptr) return "lcms2 cannot transform into it";
  space->m_kind = SPACE_TRANSFORM;
  return nullptr;
}

// Printable ASCII of the profile's description, or "unnamed profile".
std::string Description(cmsHPROFILE profile) {
  char text[200] = {};
  cmsGetProfileInfoASCII(profile, cmsInfoDescription, "en", "US", text, sizeof text);
  std::string name;
  for (const char* p = text; *p != '\0'; ++p)
    if (*p >= 0x20 && *p < 0x7f) name += *p;
  while (!name.empty() && name.back() == ' ') name.pop_back();
  while (!name.empty() && name.front() == ' ') name.erase(0, 1);
  return name.empty() ? "unnamed profile" : name;
}

// Why a profile of this class and colour space cannot be used, or null.
const char* Unusable(cmsHPROFILE profile) {
  switch (cmsGetDeviceClass(profile)) {
    case cmsSigLinkClass: return "a device link";
    case cmsSigAbstractClass: return "an abstract profile";
    case cmsSigNamedColorClass: return "a named colour profile";
    default: break;
  }
  switch (cmsGetColorSpace(profile)) {
    case cmsSigRgbData:
    case cmsSigGrayData: return nullptr;
    case cmsSigCmykData: return "a CMYK profile";
    case cmsSigLabData: return "a Lab profile";
    case cmsSigXYZData: return "an XYZ profile";
    default: return "neither RGB nor grey";
  }
}

// The reason the space could not be built, or null once it is.
const char* Build(cmsContext context, const void* bytes, std::size_t size, ColorSpace* space) {
  Handles handles;
  cmsHPROFILE profile =
      cmsOpenProfileFromMemTHR(context, bytes, static_cast<cmsUInt32Number>(size));
  if (profile == nullptr) return "damaged";
  handles.profiles.push_back(profile);
  if (const char* reason = Unusable(profile)) return reason;
  cmsHPROFILE working = WorkingProfile(context, &handles);
  if (working == nullptr) return "not enough memory";
  const bool grey = cmsGetColorSpace(profile) == cmsSigGrayData;
  if (grey) {
    if (!ReadCurves(profile, true, &handles, space)) return "a grey profile without a tone curve";
    space->m_kind = SPACE_CURVES;
    space->m_grey = true;
  } else {
    // As lcms2 does, a LUT for the intent goes before the matrix and curves.
    const bool lut = cmsIsCLUT(profile, INTENT_RELATIVE_COLORIMETRIC, LCMS_USED_AS_INPUT) ||
                     cmsIsCLUT(profile, INTENT_RELATIVE_COLORIMETRIC, LCMS_USED_AS_OUTPUT);
    if (lut || !cmsIsMatrixShaper(profile) || !ReadCurves(profile, false, &handles, space) ||
        !ReadMatrix(profile, working, space)) {
      if (const char* reason = MakeTransforms(context, profile, working, space)) return reason;
    }
  }
  space->m_name = Description(profile);
  return nullptr;
}

std::shared_ptr<const ColorSpace> NewSpace(const void* bytes, std::size_t size) {
  std::shared_ptr<ColorSpace> space = std::make_shared<ColorSpace>();
  if (size > kMaxProfileBytes) {
    space->m_note = "profile not used: over 4 MB";
    return space;
  }
  Complaints complaints;
  cmsContext context = cmsCreateContext(nullptr, &complaints);
  if (context == nullptr) {
    space->m_note = "profile not used: not enough memory";
    return space;
  }
  cmsSetLogErrorHandlerTHR(context, Record);
  const char* reason = Build(context, bytes, size, space.get());
  cmsSetLogErrorHandlerTHR(context, Silent);
  if (reason == nullptr) {
    space->m_context = context;
    return space;
  }
  // What was built goes; sRGB is used.
  std::shared_ptr<ColorSpace> srgb = std::make_shared<ColorSpace>();
  srgb->m_note = std::string("profile not used: ") + reason;
  if (complaints.first[0] != '\0') srgb->m_note += std::string(" (") + complaints.first + ")";
  space.reset();
  cmsDeleteContext(context);
  return srgb;
}

// The spaces of the last few profiles, the latest first.
struct KnownSpaces {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::shared_ptr<const ColorSpace>>> spaces;
};
const std::size_t kKnownSpaces = 8;

// sRGB, and sRGB for when memory runs out, made at load: handing them out
// allocates nothing.
struct FallbackSpaces {
  ColorSpace srgb, noMemory;
  FallbackSpaces() { noMemory.m_note = "profile not used: not enough memory"; }
};
const FallbackSpaces g_fallbacks;

std::shared_ptr<const ColorSpace> Unowned(const ColorSpace& space) {
  return std::shared_ptr<const ColorSpace>(std::shared_ptr<void>(), &space);
}

}  // namespace

std::shared_ptr<const ColorSpace> ColorSpaceOf(const void* bytes, std::size_t size) {
  if (bytes == nullptr) return Unowned(g_fallbacks.srgb);
  try {
    static KnownSpaces known;
    std::lock_guard<std::mutex> lock(known.mutex);
    for (std::size_t i = 0; i < known.spaces.size(); ++i) {
      if (known.spaces[i].first.size() == size &&
          std::memcmp(known.spaces[i].first.data(), bytes, size) == 0) {
        std::rotate(known.spaces.begin(), known.spaces.begin() + i, known.spaces.begin() + i + 1);
        return known.spaces[0].second;
      }
    }
    std::shared_ptr<const ColorSpace> space = NewSpace(bytes, size);
    if (size <= kMaxProfileBytes) {
      if (known.spaces.size() == kKnownSpaces) known.spaces.pop_back();
      known.spaces.insert(known.spaces.begin(),
                          {std::string(static_cast<const char*>(bytes), size), space});
    }
    return space;
  } catch (const std::bad_alloc&) {
    return Unowned(g_fallbacks.noMemory);
  }
}

namespace {
struct SrgbEncoding {
  unsigned char entries[kEncodeEntries];
  SrgbEncoding() {
    for (unsigned i = 0; i < kEncodeEntries; ++i) {
      entries[i] = static_cast<unsigned char>(std::floor(SrgbEncode(EncodeLight(i)) * 255 + 0.5));
    }
  }
};
}  // namespace

const unsigned char* SrgbEncodeTable() {
  static const SrgbEncoding table;
  return table.entries;
}

}  // namespace kiv
