// The SSE2 kernel of OffsetKernels.h.
#include <emmintrin.h>

#include <cstdint>

#include "OffsetKernels.h"

namespace kiv {

namespace {

// 16 bytes from `in`, whose first one stands at `phase` in the period.
inline __m128i Convert(const OffsetPattern& pattern, std::size_t phase, const unsigned char* in) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  return _mm_subs_epu8(
      _mm_adds_epu8(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern.add + phase))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern.sub + phase)));
}

}  // namespace

void ApplyOffsetsSse2(const OffsetPattern& pattern, const unsigned char* in, unsigned char* out,
                      std::size_t bytes) {
  const std::size_t kPeriod = OffsetPattern::kPeriod;
  if (bytes < 16) return ApplyOffsetsFrom(pattern, 0, in, out, bytes);
  // Stores that straddle cache lines cost more than the arithmetic, so the
  // run is stored in aligned vectors, with one unaligned vector at either
  // end. Those overlap the aligned ones and convert some bytes twice, from
  // the source both times, which only a conversion in place must avoid.
  const bool apart = in != out;
  std::size_t i = (16 - reinterpret_cast<std::uintptr_t>(out) % 16) % 16;
  if (i != 0) {
    if (apart) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), Convert(pattern, 0, in));
    } else {
      ApplyOffsetsFrom(pattern, 0, in, out, i);
    }
  }
  const unsigned char* add = pattern.add + i;
  const unsigned char* sub = pattern.sub + i;
  const __m128i add0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(add));
  const __m128i add1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(add + 16));
  const __m128i add2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(add + 32));
  const __m128i sub0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sub));
  const __m128i sub1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sub + 16));
  const __m128i sub2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sub + 32));
  for (; i + kPeriod <= bytes; i += kPeriod) {
    // All three loads come before the stores, so that `out` may be `in`.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 32));
    _mm_store_si128(reinterpret_cast<__m128i*>(out + i),
                    _mm_subs_epu8(_mm_adds_epu8(a, add0), sub0));
    _mm_store_si128(reinterpret_cast<__m128i*>(out + i + 16),
                    _mm_subs_epu8(_mm_adds_epu8(b, add1), sub1));
    _mm_store_si128(reinterpret_cast<__m128i*>(out + i + 32),
                    _mm_subs_epu8(_mm_adds_epu8(c, add2), sub2));
  }
  for (; i + 16 <= bytes; i += 16)
    _mm_store_si128(reinterpret_cast<__m128i*>(out + i), Convert(pattern, i % kPeriod, in + i));
  if (i == bytes) return;
  if (apart) {
    const std::size_t last = bytes - 16;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + last),
                     Convert(pattern, last % kPeriod, in + last));
  } else {
    ApplyOffsetsFrom(pattern, static_cast<unsigned>(i % kPeriod), in + i, out + i, bytes - i);
  }
}

}  // namespace kiv
