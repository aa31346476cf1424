/*
 * Adds a signed offset to each colour channel of packed 8-bit pixels and clamps the results to
 * 0..255. MakeOffsetPattern turns the three offsets into a repeating run of bytes, rises in add
 * and falls in sub, which both loops then lay over the data. Each call starts at the pattern's
 * first byte, so the data must begin on a pixel boundary.
 */
#include "OffsetKernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kiv {

// bytesPerPixel must divide kBytes, or the pattern would lose step with the pixels when it
// repeats. Offsets must lie in -255..255, because the cast keeps only the low eight bits. Bytes
// outside the three positions stay zero, so a fourth channel passes through unchanged.
void MakeOffsetPattern(unsigned bytesPerPixel, const unsigned positions[3],
                       const std::int32_t offsets[3], OffsetPattern* pattern) {
  for (unsigned i = 0; i < OffsetPattern::kBytes; ++i) pattern->add[i] = pattern->sub[i] = 0;
  for (unsigned pixel = 0; pixel < OffsetPattern::kBytes; pixel += bytesPerPixel) {
    for (unsigned c = 0; c < 3; ++c) {
      const std::int32_t offset = offsets[c];
      const unsigned at = pixel + positions[c];
      pattern->add[at] = static_cast<unsigned char>(offset > 0 ? offset : 0);
      pattern->sub[at] = static_cast<unsigned char>(offset < 0 ? -offset : 0);
    }
  }
}

void ApplyOffsetsScalar(const OffsetPattern& pattern, const unsigned char* in,
                        unsigned char* out, std::size_t bytes) {
  std::size_t i = 0;
  while (i < bytes) {
    const std::size_t n =
        bytes - i < OffsetPattern::kBytes ? bytes - i : std::size_t(OffsetPattern::kBytes);
    for (std::size_t j = 0; j < n; ++j) {
      // At most one of add and sub is non-zero, so a single clamp here matches the saturating add
      // and subtract of the SSE2 path: 250 + 10 gives 255, and 5 - 20 gives 0.
      const int value = in[i + j] + pattern.add[j] - pattern.sub[j];
      out[i + j] = static_cast<unsigned char>(value < 0 ? 0 : value > 255 ? 255 : value);
    }
    i += n;
  }
}

#if defined(__SSE2__)
void ApplyOffsetsSse2(const OffsetPattern& pattern, const unsigned char* in, unsigned char* out,
                      std::size_t bytes) {
  const __m128i add0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern.add));
  const __m128i add1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern.add + 16));
  const __m128i add2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern.add + 32));
  const __m128i sub0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern.sub));
  const __m128i sub1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern.sub + 16));
  const __m128i sub2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern.sub + 32));
  std::size_t i = 0;
  for (; i + OffsetPattern::kBytes <= bytes; i += OffsetPattern::kBytes) {
    // All three loads come before the stores, so that `out` may be `in`.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 32));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_subs_epu8(_mm_adds_epu8(a, add0), sub0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16),
                     _mm_subs_epu8(_mm_adds_epu8(b, add1), sub1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 32),
                     _mm_subs_epu8(_mm_adds_epu8(c, add2), sub2));
  }
  // The rest is shorter than the pattern and starts at its beginning.
  if (i < bytes) ApplyOffsetsScalar(pattern, in + i, out + i, bytes - i);
}
#endif

}  // namespace kiv
