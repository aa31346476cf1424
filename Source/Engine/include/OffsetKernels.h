// Saturating per-channel offsets over runs of pixel bytes, the inner loop of
// CImageColor::Apply.
#ifndef KIV_OFFSETKERNELS_H
#define KIV_OFFSETKERNELS_H

#include <cstddef>
#include <cstdint>

namespace kiv {

// The offsets of one pixel format expanded to bytes: a period of 48 (a
// whole number of 3- and 4-byte pixels, and of 16-byte vectors) and 16 more
// bytes, so that a vector may start anywhere in the period. Each offset is
// split into a part to add and a part to subtract, so that two saturating
// byte operations give the clamped sum; spare bytes get 0 and 0.
struct OffsetPattern {
  static const unsigned kPeriod = 48;
  static const unsigned kBytes = kPeriod + 16;
  unsigned char add[kBytes];
  unsigned char sub[kBytes];
};

// `offsets` are red, green, blue (each within -255..255), `positions` their
// byte positions inside a pixel of `bytesPerPixel` bytes (3 or 4).
void MakeOffsetPattern(unsigned bytesPerPixel, const unsigned positions[3],
                       const std::int32_t offsets[3], OffsetPattern* pattern);

// Converts `bytes` bytes that start on a pixel boundary (a whole number of
// pixels). `out` may be `in`, but the two must not overlap otherwise. The
// path is chosen once, by CpuFeatures() (CpuFeatures.h).
void ApplyOffsets(const OffsetPattern& pattern, const unsigned char* in, unsigned char* out,
                  std::size_t bytes);

// The paths themselves, for comparing them: the same bytes from each.
typedef void (*OffsetsFn)(const OffsetPattern& pattern, const unsigned char* in, unsigned char* out,
                          std::size_t bytes);
void ApplyOffsetsScalar(const OffsetPattern& pattern, const unsigned char* in, unsigned char* out,
                        std::size_t bytes);
// The plain loop over `bytes` bytes whose first one stands at `phase` in
// the pattern's period.
void ApplyOffsetsFrom(const OffsetPattern& pattern, unsigned phase, const unsigned char* in,
                      unsigned char* out, std::size_t bytes);
#if KIV_SIMD_X86
// In x86/; needs kCpuSse2.
void ApplyOffsetsSse2(const OffsetPattern& pattern, const unsigned char* in, unsigned char* out,
                      std::size_t bytes);
#endif
// The path ApplyOffsets runs where the CPU has `features`.
OffsetsFn OffsetsFor(std::uint32_t features);

}  // namespace kiv

#endif
