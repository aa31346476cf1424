// The AVX-512 kernel of MatrixKernels.h: 64 pixels a step. The bytes of
// each channel are drawn out of the three vectors of the pixels and looked
// up in the decode tables by byte permutes (the low and high bytes of the
// 16-bit values apart), the matrix is applied to floats 16 pixels at a
// time, the encode tables are read as runs by byte permutes (or by gathers
// where a table has no runs), and the bytes go back in place by permutes.
#include <immintrin.h>

#include <cstdint>

#include "ColorSpace.h"
#include "MatrixKernels.h"

namespace kiv {

namespace {

// Byte permute indices and masks, made once.
struct Shuffles {
  // Channel c's 64 bytes from pixel bytes 0..127 (lanes where `fromHigh`
  // is clear) or 64..191.
  __m512i low[3], high[3];
  __mmask64 fromHigh[3];
  // The 16-bit values of pixels 0..31 and 32..63 from a vector of low
  // bytes and one of high bytes.
  __m512i words[2];
  // Output vector t: channels 0 and 1 from their two vectors, channel 2
  // (the lanes of `third`) from its own.
  __m512i twoChannels[3], thirdChannel[3];
  __mmask64 third[3];

  Shuffles() {
    alignas(64) unsigned char bytes[64];
    for (int c = 0; c < 3; ++c) {
      fromHigh[c] = 0;
      for (int i = 0; i < 64; ++i) {
        const int at = 3 * i + c;
        bytes[i] = static_cast<unsigned char>(at < 128 ? at : 0);
        if (at >= 128) fromHigh[c] |= std::uint64_t(1) << i;
      }
      low[c] = _mm512_load_si512(bytes);
      for (int i = 0; i < 64; ++i) bytes[i] = static_cast<unsigned char>(3 * i + c - 64);
      high[c] = _mm512_load_si512(bytes);
    }
    for (int h = 0; h < 2; ++h) {
      for (int k = 0; k < 32; ++k) {
        bytes[2 * k] = static_cast<unsigned char>(32 * h + k);
        bytes[2 * k + 1] = static_cast<unsigned char>(64 + 32 * h + k);
      }
      words[h] = _mm512_load_si512(bytes);
    }
    alignas(64) unsigned char thirds[64];
    for (int t = 0; t < 3; ++t) {
      third[t] = 0;
      for (int j = 0; j < 64; ++j) {
        const int at = 64 * t + j, pixel = at / 3, channel = at % 3;
        bytes[j] = static_cast<unsigned char>(channel == 0 ? pixel : 64 + pixel);
        thirds[j] = static_cast<unsigned char>(pixel);
        if (channel == 2) third[t] |= std::uint64_t(1) << j;
      }
      twoChannels[t] = _mm512_load_si512(bytes);
      thirdChannel[t] = _mm512_load_si512(thirds);
    }
  }
};

// The byte of each code in a 256-byte table, as the gain tables look it up:
// bit 7 of the code picks the half, a two-vector permute the byte in it.
inline __m512i LookUp(const __m512i quarter[4], __m512i codes) {
  const __mmask64 upper = _mm512_movepi8_mask(codes);
  const __m512i a = _mm512_maskz_permutex2var_epi8(~upper, quarter[0], codes, quarter[1]);
  const __m512i b = _mm512_maskz_permutex2var_epi8(upper, quarter[2], codes, quarter[3]);
  return _mm512_or_si512(a, b);
}

// What every step of a call uses.
struct Constants {
  __m512 m[3][3];
  __m512 zero, one, scale, steps, half;
  __m512i lowByte, runEntries;
  const unsigned char* encode[3];
};

// The encode tables' indices of 64 pixels, as bytes: the run and the entry
// in it.
struct RunIndices {
  __m512i run[3], entry[3];
};

// Pixels 16 Q .. 16 Q + 15 of a step: their 16-bit values to floats, the
// matrix, and their encode tables' indices; by gathers their codes into
// lanes 16 Q .. of `encoded`, else their indices into `runs`. (Q is a
// template argument: the instructions take it whole.)
template <int Q, bool kRuns>
inline void EncodeQuarter(const Constants& k, const __m512i words[3][2], __m512i encoded[3],
                          RunIndices* runs) {
  // Full masks: the unmasked forms start from undefined registers, which
  // the compiler takes for uninitialised values.
  const __mmask16 all = 0xffff;
  __m512 linear[3];
  for (int c = 0; c < 3; ++c) {
    const __m256i quarter = _mm512_maskz_extracti64x4_epi64(0xff, words[c][Q / 2], Q % 2);
    linear[c] = _mm512_mul_ps(
        _mm512_maskz_cvtepi32_ps(all, _mm512_maskz_cvtepu16_epi32(all, quarter)), k.scale);
  }
  for (int o = 0; o < 3; ++o) {
    // In the scalar kernel's order, without fused steps, for its very bytes.
    __m512 value = _mm512_mul_ps(k.m[o][0], linear[0]);
    value = _mm512_add_ps(value, _mm512_mul_ps(k.m[o][1], linear[1]));
    value = _mm512_add_ps(value, _mm512_mul_ps(k.m[o][2], linear[2]));
    value = _mm512_maskz_min_ps(all, _mm512_maskz_max_ps(all, value, k.zero), k.one);
    value = _mm512_maskz_sqrt_ps(all, value);
    const __m512i index =
        _mm512_maskz_cvttps_epi32(all, _mm512_add_ps(_mm512_mul_ps(value, k.steps), k.half));
    if (kRuns) {
      runs->run[o] = _mm512_inserti32x4(
          runs->run[o], _mm512_maskz_cvtepi32_epi8(all, _mm512_maskz_srli_epi32(all, index, 6)), Q);
      runs->entry[o] = _mm512_inserti32x4(
          runs->entry[o], _mm512_maskz_cvtepi32_epi8(all, _mm512_and_si512(index, k.runEntries)),
          Q);
    } else {
      const __m512i code = _mm512_and_si512(
          _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), all, index, k.encode[o], 1),
          k.lowByte);
      encoded[o] = _mm512_inserti32x4(encoded[o], _mm512_maskz_cvtepi32_epi8(all, code), Q);
    }
  }
}

// The four vectors of a 256-byte table.
inline void Quarters(const unsigned char* table, __m512i quarter[4]) {
  for (int q = 0; q < 4; ++q) quarter[q] = _mm512_load_si512(table + 64 * q);
}

// The codes of 64 pixels' indices from a table's runs: the run's start,
// and one up for each of its steps at or before the entry.
inline __m512i RunCodes(const EncodeRuns& table, __m512i run, __m512i entry) {
  __m512i quarter[4];
  Quarters(table.start, quarter);
  __m512i code = LookUp(quarter, run);
  const __m512i one = _mm512_set1_epi8(1);
  for (int step = 0; step < kEncodeRunSteps; ++step) {
    Quarters(table.steps[step], quarter);
    const __mmask64 past = _mm512_cmpge_epu8_mask(entry, LookUp(quarter, run));
    code = _mm512_mask_add_epi8(code, past, code, one);
  }
  return code;
}

template <bool kRuns>
void Steps(const MatrixKernelData& data, const unsigned char* in, unsigned char* out,
           std::size_t steps) {
  static const Shuffles shuffles;
  const Shuffles& s = shuffles;
  // The decode tables as bytes: low and high of each 16-bit value.
  alignas(64) unsigned char planes[3][2][256];
  for (int c = 0; c < 3; ++c)
    for (int code = 0; code < 256; ++code) {
      planes[c][0][code] = static_cast<unsigned char>(data.decode[c][code] & 0xff);
      planes[c][1][code] = static_cast<unsigned char>(data.decode[c][code] >> 8);
    }
  __m512i quarters[3][2][4];
  for (int c = 0; c < 3; ++c)
    for (int p = 0; p < 2; ++p) Quarters(planes[c][p], quarters[c][p]);
  Constants constants;
  for (int k = 0; k < 3; ++k) {
    for (int j = 0; j < 3; ++j) constants.m[k][j] = _mm512_set1_ps(data.matrix[k][j]);
    constants.encode[k] = data.encode[k];
  }
  constants.zero = _mm512_setzero_ps();
  constants.one = _mm512_set1_ps(1);
  constants.scale = _mm512_set1_ps(kDecodeScale);
  constants.steps = _mm512_set1_ps(static_cast<float>(kEncodeSteps - 1));
  constants.half = _mm512_set1_ps(0.5f);
  constants.lowByte = _mm512_set1_epi32(0xff);
  constants.runEntries = _mm512_set1_epi32(63);
  const __m512i white = _mm512_set1_epi8(-1);

  for (std::size_t step = 0; step < steps; ++step) {
    const unsigned char* from = in + 192 * step;
    // All three loads before the stores, so that `out` may be `in`.
    const __m512i v[3] = {_mm512_loadu_si512(from), _mm512_loadu_si512(from + 64),
                          _mm512_loadu_si512(from + 128)};
    __m512i codes[3], words[3][2];
    for (int c = 0; c < 3; ++c) {
      codes[c] =
          _mm512_mask_blend_epi8(s.fromHigh[c], _mm512_permutex2var_epi8(v[0], s.low[c], v[1]),
                                 _mm512_permutex2var_epi8(v[1], s.high[c], v[2]));
      const __m512i lows = LookUp(quarters[c][0], codes[c]);
      const __m512i highs = LookUp(quarters[c][1], codes[c]);
      for (int h = 0; h < 2; ++h) words[c][h] = _mm512_permutex2var_epi8(lows, s.words[h], highs);
    }
    __m512i encoded[3];
    RunIndices runs;
    for (int k = 0; k < 3; ++k) encoded[k] = runs.run[k] = runs.entry[k] = _mm512_setzero_si512();
    EncodeQuarter<0, kRuns>(constants, words, encoded, &runs);
    EncodeQuarter<1, kRuns>(constants, words, encoded, &runs);
    EncodeQuarter<2, kRuns>(constants, words, encoded, &runs);
    EncodeQuarter<3, kRuns>(constants, words, encoded, &runs);
    if (kRuns) {
      for (int k = 0; k < 3; ++k) encoded[k] = RunCodes(*data.runs[k], runs.run[k], runs.entry[k]);
    }
    if (data.keepClipped) {
      for (int k = 0; k < 3; ++k)
        encoded[k] =
            _mm512_mask_blend_epi8(_mm512_cmpeq_epi8_mask(codes[k], white), encoded[k], white);
    }
    unsigned char* to = out + 192 * step;
    for (int t = 0; t < 3; ++t) {
      const __m512i two = _mm512_permutex2var_epi8(encoded[0], s.twoChannels[t], encoded[1]);
      _mm512_storeu_si512(to + 64 * t, _mm512_mask_permutexvar_epi8(two, s.third[t],
                                                                    s.thirdChannel[t], encoded[2]));
    }
  }
}

}  // namespace

void ApplyMatrixAvx512(const MatrixKernelData& data, const unsigned char* in, unsigned char* out,
                       std::size_t pixels) {
  const std::size_t steps = pixels / 64;
  if (steps > 0) {
    if (data.runs[0] != nullptr && data.runs[1] != nullptr && data.runs[2] != nullptr) {
      Steps<true>(data, in, out, steps);
    } else {
      Steps<false>(data, in, out, steps);
    }
  }
  ApplyMatrixScalar(data, in + 192 * steps, out + 192 * steps, pixels - 64 * steps);
}

}  // namespace kiv
