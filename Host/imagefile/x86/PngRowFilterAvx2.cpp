// The AVX2 kernel of PngRowFilter.h.
#include <immintrin.h>

#include "PngRowFilterKernel.h"
#include <kiv/PngRowFilter.h>

namespace kiv {

namespace {

// The 32-byte operations that FilterRowVectors takes as a type parameter; Load and Store use the
// unaligned forms, so rows may start at any address.
struct Avx2 {
  typedef __m256i T;
  static const std::size_t kBytes = 32;
  static T Load(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const T*>(p));
  }
  static void Store(unsigned char* p, T v) { _mm256_storeu_si256(reinterpret_cast<T*>(p), v); }
  static T Zero() { return _mm256_setzero_si256(); }
  static T Ones() { return _mm256_set1_epi8(1); }
  static T Sub(T x, T y) { return _mm256_sub_epi8(x, y); }
  // Rounds up, (x + y + 1) >> 1: 2 and 3 give 3, where PNG's Average filter rounds down to 2.
  static T Avg(T x, T y) { return _mm256_avg_epu8(x, y); }
  static T Min(T x, T y) { return _mm256_min_epu8(x, y); }
  static T Max(T x, T y) { return _mm256_max_epu8(x, y); }
  static T AddSaturated(T x, T y) { return _mm256_adds_epu8(x, y); }
  static T Eq(T x, T y) { return _mm256_cmpeq_epi8(x, y); }
  static T And(T x, T y) { return _mm256_and_si256(x, y); }
  static T AndNot(T mask, T y) { return _mm256_andnot_si256(mask, y); }
  static T Or(T x, T y) { return _mm256_or_si256(x, y); }
  static T Xor(T x, T y) { return _mm256_xor_si256(x, y); }
  // Reads each byte as signed: 0xFE gives min(254, 2) = 2. The sum against zero then adds eight
  // magnitudes into each of four 64-bit lanes, so `total` must be read as 64-bit sums.
  static T AddMagnitudes(T total, T v) {
    const T magnitude = _mm256_min_epu8(v, _mm256_sub_epi8(_mm256_setzero_si256(), v));
    return _mm256_add_epi64(total, _mm256_sad_epu8(magnitude, _mm256_setzero_si256()));
  }
  static std::uint64_t Total(T total) {
    // Folds the upper two lanes onto the lower two, then adds the remaining pair.
    const __m128i both =
        _mm_add_epi64(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(both)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(both, both)));
  }
};

}  // namespace

int FilterPngRowAvx2(const unsigned char* row, const unsigned char* previous, std::size_t bytes,
                     unsigned char* out) {
  return FilterRowVectors<Avx2>(row, previous, bytes, out);
}

}  // namespace kiv
