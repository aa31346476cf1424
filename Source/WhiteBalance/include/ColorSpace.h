// What a photo's values mean, read from its ICC profile by lcms2: how each
// code decodes to linear light and how that light maps into the working
// space, where the white balance is estimated and applied. The working space
// is linear light with the sRGB (Rec. 709) primaries and the D65 white, in
// unbounded floats; without a profile a photo is sRGB, as it always was.
#ifndef KIV_COLORSPACE_H
#define KIV_COLORSPACE_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kiv {

enum SpaceKind {
  SPACE_SRGB,       // no profile, or one not used: the sRGB curve
  SPACE_CURVES,     // a curve per channel, the working space's primaries (sRGB-like, grey)
  SPACE_MATRIX,     // a curve per channel, then a 3x3 matrix into the working space
  SPACE_TRANSFORM,  // LUT-based: lcms2's own transforms to and from the working space
};

// Linear light 0..1 is encoded through tables of this many steps of its
// square root: steps as fine in the shadows, where the curves are steep,
// as a linear grid 16 times larger, in tables that stay in the first-level
// cache.
const unsigned kEncodeSteps = 1u << 14;

// The profiles of over this many bytes are not read.
const std::size_t kMaxProfileBytes = std::size_t(4) << 20;

class ColorSpace {
 public:
  ColorSpace() = default;
  ~ColorSpace();
  ColorSpace(const ColorSpace&) = delete;
  ColorSpace& operator=(const ColorSpace&) = delete;

  SpaceKind m_kind = SPACE_SRGB;
  // A grey profile: one curve for the three channels, usable on a picture
  // whose pixels are all grey only.
  bool m_grey = false;
  std::string m_name = "sRGB";  // the profile's description, or "sRGB"
  std::string m_note;           // "profile not used: REASON", or empty
  // Red, green and blue (SPACE_CURVES, SPACE_MATRIX): each code to linear
  // light in the profile's primaries, and linear light 0..1 (by
  // EncodeIndex) to the nearest code, with three bytes of slack.
  float m_decode[3][256] = {};
  // The same clamped to 0..1 in 16-bit steps, for the matrix kernels;
  // whether the three are one (the estimate's kernels take one faster).
  std::uint16_t m_decode16[3][256] = {};
  bool m_sameCurves = false;
  std::unique_ptr<unsigned char[]> m_encode[3];
  // Working red, green, blue from the profile's (rows), and back.
  double m_toWorking[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  double m_fromWorking[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // SPACE_TRANSFORM: bytes blue, green, red to floats red, green, blue of
  // the working space, and back; lcms2 handles, in a context of their own.
  void* m_toLinear = nullptr;
  void* m_fromLinear = nullptr;
  void* m_context = nullptr;
};

// The space of `size` bytes of ICC profile at `bytes` (null: no profile,
// sRGB). Built once per profile and kept for the next calls with the same
// bytes; a profile that cannot be used gives sRGB with the reason in
// m_note. Never null, never throws, prints nothing.
std::shared_ptr<const ColorSpace> ColorSpaceOf(const void* bytes, std::size_t size);

// The sRGB curve as an encode table (kEncodeSteps steps and slack), for
// copies to be shown as sRGB.
const unsigned char* SrgbEncodeTable();

// The index of linear light `value` in an encode table, 0 .. kEncodeSteps -
// 1: clamped to 0..1, its square root in kEncodeSteps - 1 steps.
inline unsigned EncodeIndex(float value) {
  const float clamped = value > 0 ? (value < 1 ? value : 1) : 0;
  return static_cast<unsigned>(std::sqrt(clamped) * (kEncodeSteps - 1) + 0.5f);
}

// The linear light of entry `index` of an encode table.
inline double EncodeLight(unsigned index) {
  const double root =
      index < kEncodeSteps - 1 ? static_cast<double>(index) / (kEncodeSteps - 1) : 1;
  return root * root;
}

}  // namespace kiv

#endif
