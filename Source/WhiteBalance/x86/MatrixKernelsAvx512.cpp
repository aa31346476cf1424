// The AVX-512 kernel of MatrixKernels.h.
#include <immintrin.h>

#include "ColorSpace.h"
#include "MatrixKernels.h"

namespace kiv {

void ApplyMatrixAvx512(const MatrixKernelData& data, const unsigned char* in, unsigned char* out,
                       std::size_t pixels) {
  // Byte j of lane i of a spread vector is byte 3i + j of the pixels (j < 3),
  // and back.
  alignas(64) unsigned char spread[64], pack[64];
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 4; ++j)
      spread[4 * i + j] = static_cast<unsigned char>(3 * i + (j < 3 ? j : 0));
  for (int k = 0; k < 64; ++k)
    pack[k] = static_cast<unsigned char>(k < 48 ? 4 * (k / 3) + k % 3 : 0);
  const __m512i toLanes = _mm512_load_si512(spread), toBytes = _mm512_load_si512(pack);
  // Full masks: the unmasked forms start from undefined registers, which
  // the compiler takes for uninitialised values.
  const __mmask16 all = 0xffff;
  const __mmask64 lanesBytes = 0x7777777777777777ull, pixelBytes = (1ull << 48) - 1;
  const __m512i low = _mm512_set1_epi32(0xff), clipped = _mm512_set1_epi32(255);
  const __m512 zero = _mm512_setzero_ps(), one = _mm512_set1_ps(1),
               steps = _mm512_set1_ps(static_cast<float>(kEncodeSteps)),
               half = _mm512_set1_ps(0.5f);
  __m512 m[3][3];
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 3; ++j) m[k][j] = _mm512_set1_ps(data.matrix[k][j]);
  std::size_t i = 0;
  for (; i + 16 <= pixels; i += 16) {
    const __m512i bytes = _mm512_maskz_loadu_epi8(pixelBytes, in + 3 * i);
    const __m512i lanes = _mm512_maskz_permutexvar_epi8(lanesBytes, toLanes, bytes);
    __m512i code[3];
    __m512 linear[3];
    for (int j = 0; j < 3; ++j) {
      code[j] = _mm512_and_si512(_mm512_maskz_srli_epi32(all, lanes, 8 * j), low);
      linear[j] = _mm512_mask_i32gather_ps(zero, all, code[j], data.decode[j], 4);
    }
    __m512i result = _mm512_setzero_si512();
    for (int k = 0; k < 3; ++k) {
      // In the scalar kernel's order, without fused steps, for its very bytes.
      __m512 value = _mm512_mul_ps(m[k][0], linear[0]);
      value = _mm512_add_ps(value, _mm512_mul_ps(m[k][1], linear[1]));
      value = _mm512_add_ps(value, _mm512_mul_ps(m[k][2], linear[2]));
      value = _mm512_maskz_min_ps(all, _mm512_maskz_max_ps(all, value, zero), one);
      value = _mm512_maskz_sqrt_ps(all, value);
      const __m512i index =
          _mm512_maskz_cvttps_epi32(all, _mm512_add_ps(_mm512_mul_ps(value, steps), half));
      __m512i encoded = _mm512_and_si512(
          _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), all, index, data.encode[k], 1), low);
      if (data.keepClipped)
        encoded =
            _mm512_mask_mov_epi32(encoded, _mm512_cmpeq_epi32_mask(code[k], clipped), clipped);
      result = _mm512_or_si512(result, _mm512_maskz_slli_epi32(all, encoded, 8 * k));
    }
    _mm512_mask_storeu_epi8(out + 3 * i, pixelBytes,
                            _mm512_maskz_permutexvar_epi8(pixelBytes, toBytes, result));
  }
  ApplyMatrixScalar(data, in + 3 * i, out + 3 * i, pixels - i);
}

}  // namespace kiv
