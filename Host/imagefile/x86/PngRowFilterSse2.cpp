// The SSE2 kernel of PngRowFilter.h.
#include <emmintrin.h>

#include "PngRowFilterKernel.h"
#include <kiv/PngRowFilter.h>

namespace kiv {

namespace {

// The 16-byte operations that FilterRowVectors takes as a type parameter; Load and Store use the
// unaligned forms, so rows may start at any address.
struct Sse2 {
  typedef __m128i T;
  static const std::size_t kBytes = 16;
  static T Load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const T*>(p)); }
  static void Store(unsigned char* p, T v) { _mm_storeu_si128(reinterpret_cast<T*>(p), v); }
  static T Zero() { return _mm_setzero_si128(); }
  static T Ones() { return _mm_set1_epi8(1); }
  static T Sub(T x, T y) { return _mm_sub_epi8(x, y); }
  // Rounds up: 2 and 3 give 3, while PNG's Average filter rounds down.
  static T Avg(T x, T y) { return _mm_avg_epu8(x, y); }
  static T Min(T x, T y) { return _mm_min_epu8(x, y); }
  static T Max(T x, T y) { return _mm_max_epu8(x, y); }
  static T AddSaturated(T x, T y) { return _mm_adds_epu8(x, y); }
  static T Eq(T x, T y) { return _mm_cmpeq_epi8(x, y); }
  static T And(T x, T y) { return _mm_and_si128(x, y); }
  // The complement falls on the first operand, so this keeps y where the mask is clear.
  static T AndNot(T mask, T y) { return _mm_andnot_si128(mask, y); }
  static T Or(T x, T y) { return _mm_or_si128(x, y); }
  static T Xor(T x, T y) { return _mm_xor_si128(x, y); }
  // A byte read as signed has the magnitude min(v, 256 - v).
  static T AddMagnitudes(T total, T v) {
    const T magnitude = _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v));
    // Each 64-bit lane gains the sum of eight magnitudes, at most 8 * 128 = 1024 a call, so the
    // lanes do not overflow on any real row.
    return _mm_add_epi64(total, _mm_sad_epu8(magnitude, _mm_setzero_si128()));
  }
  // Adds the two 64-bit lanes that AddMagnitudes keeps apart.
  static std::uint64_t Total(T total) {
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(total)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
  }
};

}  // namespace

int FilterPngRowSse2(const unsigned char* row, const unsigned char* previous, std::size_t bytes,
                     unsigned char* out) {
  return FilterRowVectors<Sse2>(row, previous, bytes, out);
}

}  // namespace kiv
