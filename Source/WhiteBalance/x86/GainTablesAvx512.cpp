// The AVX-512 kernel of GainTables.h.
#include <immintrin.h>

#include <cstdint>

#include "GainTables.h"

namespace kiv {

namespace {

// 64 pixels are three vectors, the first starting on a pixel and each next
// one a byte further on in the pixel (64 = 1 mod 3): the bits of
// PhaseMask(s, t) mark the bytes of table t in a vector that starts at
// byte s of a pixel.
constexpr std::uint64_t PhaseMask(int s, int t) {
  std::uint64_t mask = 0;
  for (int j = 0; j < 64; ++j)
    if ((s + j) % 3 == t) mask |= std::uint64_t(1) << j;
  return mask;
}

constexpr std::uint64_t kPhases[3][3] = {{PhaseMask(0, 0), PhaseMask(0, 1), PhaseMask(0, 2)},
                                         {PhaseMask(1, 0), PhaseMask(1, 1), PhaseMask(1, 2)},
                                         {PhaseMask(2, 0), PhaseMask(2, 1), PhaseMask(2, 2)}};

}  // namespace

void ApplyGainTablesAvx512(const unsigned char* const tables[3], const unsigned char* in,
                           unsigned char* out, std::size_t pixels) {
  // Each table is four vectors; a byte permute of two of them looks up the
  // codes of one half (bit 7 of the code picks the half).
  __m512i quarter[3][4];
  for (int t = 0; t < 3; ++t)
    for (int q = 0; q < 4; ++q) quarter[t][q] = _mm512_loadu_si512(tables[t] + 64 * q);
  std::size_t i = 0;
  if (pixels < 64) return ApplyGainTablesScalar(tables, in, out, pixels);
  for (; i + 64 <= pixels; i += 64) {
    const unsigned char* from = in + 3 * i;
    unsigned char* to = out + 3 * i;
    // All three loads before the stores, so that `out` may be `in`.
    const __m512i v[3] = {_mm512_loadu_si512(from), _mm512_loadu_si512(from + 64),
                          _mm512_loadu_si512(from + 128)};
    for (int s = 0; s < 3; ++s) {
      const __mmask64 high = _mm512_movepi8_mask(v[s]);
      __m512i result = _mm512_setzero_si512();
      for (int t = 0; t < 3; ++t) {
        const __m512i low = _mm512_maskz_permutex2var_epi8(_kandn_mask64(high, kPhases[s][t]),
                                                           quarter[t][0], v[s], quarter[t][1]);
        const __m512i upper = _mm512_maskz_permutex2var_epi8(_kand_mask64(high, kPhases[s][t]),
                                                             quarter[t][2], v[s], quarter[t][3]);
        result = _mm512_ternarylogic_epi64(result, low, upper, 0xfe);  // a | b | c
      }
      _mm512_storeu_si512(to + 64 * s, result);
    }
  }
  ApplyGainTablesScalar(tables, in + 3 * i, out + 3 * i, pixels - i);
}

}  // namespace kiv
