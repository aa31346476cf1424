/*
 * Adds a signed offset to each colour channel of a run of pixels and clamps the results to 0..255.
 * MakeOffsetPattern first spreads the three offsets over a repeating byte pattern, so the loops
 * work byte by byte without knowing the pixel layout. ApplyOffsets then runs the kernel picked for
 * the CPU; a run must start on a pixel boundary to line up with the pattern.
 */
#include "OffsetKernels.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <kiv/CpuFeatures.h>

namespace kiv {

void MakeOffsetPattern(unsigned bytesPerPixel, const unsigned positions[3],
                       const std::int32_t offsets[3], OffsetPattern* pattern) {
  std::memset(pattern->add, 0, bytesPerPixel);
  std::memset(pattern->sub, 0, bytesPerPixel);
  for (unsigned c = 0; c < 3; ++c) {
    const std::int32_t offset = offsets[c];
    // An offset of -30 is stored as add 0 and sub 30. Magnitudes must fit a byte; SetColorValue
    // clamps them to 100.
    pattern->add[positions[c]] = static_cast<unsigned char>(offset > 0 ? offset : 0);
    pattern->sub[positions[c]] = static_cast<unsigned char>(offset < 0 ? -offset : 0);
  }
  // Apply builds a pattern for every band: repeating the first pixel by
  // doubling keeps that cheap.
  for (std::size_t filled = bytesPerPixel; filled < OffsetPattern::kBytes; filled *= 2) {
    // The minimum trims the last copy so that it ends exactly at kBytes.
    const std::size_t n = std::min(filled, OffsetPattern::kBytes - filled);
    std::memcpy(pattern->add + filled, pattern->add, n);
    std::memcpy(pattern->sub + filled, pattern->sub, n);
  }
}

// The phase is the pattern position of the first byte and must be below kPeriod, or the
// subtraction below wraps.
void ApplyOffsetsFrom(const OffsetPattern& pattern, unsigned phase, const unsigned char* in,
                      unsigned char* out, std::size_t bytes) {
  while (bytes != 0) {
    const std::size_t n = bytes < OffsetPattern::kPeriod - phase
                              ? bytes
                              : std::size_t(OffsetPattern::kPeriod - phase);
    const unsigned char* add = pattern.add + phase;
    const unsigned char* sub = pattern.sub + phase;
    for (std::size_t j = 0; j < n; ++j) {
      // Computed as int, so 250 + 30 gives 280 and is stored as 255 instead of wrapping.
      const int value = in[j] + add[j] - sub[j];
      out[j] = static_cast<unsigned char>(value < 0 ? 0 : value > 255 ? 255 : value);
    }
    in += n;
    out += n;
    bytes -= n;
    phase = 0;
  }
}

void ApplyOffsetsScalar(const OffsetPattern& pattern, const unsigned char* in, unsigned char* out,
                        std::size_t bytes) {
  ApplyOffsetsFrom(pattern, 0, in, out, bytes);
}

OffsetsFn OffsetsFor(std::uint32_t features) {
  static const KernelPath<OffsetsFn> kPaths[] = {
#if KIV_SIMD_X86
    {ApplyOffsetsSse2, kCpuSse2},
#endif
    {ApplyOffsetsScalar, 0}
  };
  return ChooseKernel(kPaths, features);
}

void ApplyOffsets(const OffsetPattern& pattern, const unsigned char* in, unsigned char* out,
                  std::size_t bytes) {
  static const OffsetsFn chosen = OffsetsFor(CpuFeatures());
  chosen(pattern, in, out, bytes);
}

}  // namespace kiv
