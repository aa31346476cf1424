// The AVX-512 kernel of BlockSums.h.
#include <immintrin.h>

#include "BlockSums.h"

namespace kiv {

namespace {

// Lane i (32 bits) of a spread vector holds the bytes of pixel i (the
// fourth a copy of the first), and the value of byte c is made of byte c
// of the low and of the high lookups.
struct Shuffles {
  alignas(64) uint8_t spread[64];
  alignas(64) uint8_t value[3][64];
  constexpr Shuffles() : spread(), value() {
    for (int i = 0; i < 16; ++i)
      for (int j = 0; j < 4; ++j) {
        spread[4 * i + j] = static_cast<uint8_t>(3 * i + (j < 3 ? j : 0));
        for (int c = 0; c < 3; ++c)
          value[c][4 * i + j] = static_cast<uint8_t>(j == 0   ? 4 * i + c
                                                     : j == 1 ? 64 + 4 * i + c
                                                              : 0);
      }
  }
};
constexpr Shuffles kShuffles;

// A table of 256 bytes in four registers, looked up 64 codes at a time.
struct ByteTable {
  __m512i m_part[4];
};

ByteTable LoadTable(const uint8_t* bytes) {
  ByteTable table;
  for (int i = 0; i < 4; ++i) table.m_part[i] = _mm512_loadu_si512(bytes + 64 * i);
  return table;
}

inline __m512i LookUp(const ByteTable& table, __m512i codes, __mmask64 upper) {
  return _mm512_mask_blend_epi8(upper,
                                _mm512_permutex2var_epi8(table.m_part[0], codes, table.m_part[1]),
                                _mm512_permutex2var_epi8(table.m_part[2], codes, table.m_part[3]));
}

// Byte i of each lane's code, from the table of byte i.
template <bool kSame>
inline __m512i LookUpEach(const ByteTable tables[3], __m512i codes, __mmask64 upper) {
  __m512i bytes = LookUp(tables[0], codes, upper);
  if (kSame) return bytes;
  bytes = _mm512_mask_mov_epi8(bytes, 0x2222222222222222ull, LookUp(tables[1], codes, upper));
  return _mm512_mask_mov_epi8(bytes, 0x4444444444444444ull, LookUp(tables[2], codes, upper));
}

// The 32-bit lanes summed in 64 bits.
inline uint64_t LaneSum(__m512i lanes) {
  alignas(64) uint32_t values[16];
  _mm512_store_si512(values, lanes);
  uint64_t sum = 0;
  for (uint32_t v : values) sum += v;
  return sum;
}

// So that no lane of 32 bits can wrap: 2^16 steps of values below 2^16.
const std::size_t kSegment = std::size_t{16} << 16;

// With one table for the three bytes, its eight registers leave room for
// the rest; three tables take all but a few.
template <bool kSame>
void SumRuns(const BlockSumData& data, const uint8_t* row, std::size_t width, std::size_t block,
             uint64_t* sums) {
  const __m512i toLanes = _mm512_load_si512(kShuffles.spread);
  __m512i toValue[3];
  for (int c = 0; c < 3; ++c) toValue[c] = _mm512_load_si512(kShuffles.value[c]);
  ByteTable low[3], high[3];
  for (int c = 0; c < (kSame ? 1 : 3); ++c) {
    low[c] = LoadTable(data.low[c]);
    high[c] = LoadTable(data.high[c]);
  }
  const bool everyCode = data.first == 0 && data.span >= 256;
  const __m512i first = _mm512_set1_epi8(static_cast<char>(data.first));
  const __m512i span = _mm512_set1_epi8(static_cast<char>(data.span < 256 ? data.span : 255));
  const __m512i pixelBytes = _mm512_set1_epi32(0x00ffffff);
  const __mmask64 valueBytes = 0x3333333333333333ull;
  const std::size_t rowBytes = 3 * width;
  for (std::size_t start = 0; start < width; start += block, sums += 4) {
    const std::size_t stop = block < width - start ? start + block : width;
    uint64_t counted = 0;
    std::size_t x = start;
    while (x < stop) {
      const std::size_t end = stop - x > kSegment ? x + kSegment : stop;
      __m512i sum[3] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
      for (; x < end; x += 16) {
        const std::size_t left = end - x;
        const __mmask16 lanes = left >= 16 ? 0xffff : static_cast<__mmask16>((1u << left) - 1);
        // 64 bytes read where the row has them, the 16 past the pixels
        // taken no further.
        const __m512i raw =
            3 * x + 64 <= rowBytes
                ? _mm512_loadu_si512(row + 3 * x)
                : _mm512_maskz_loadu_epi8((1ull << (rowBytes - 3 * x)) - 1, row + 3 * x);
        // The masked forms: the plain ones start from undefined registers,
        // which the compiler takes for uninitialised values.
        const __m512i codes = _mm512_maskz_permutexvar_epi8(~0ull, toLanes, raw);
        const __mmask64 inside =
            everyCode ? ~0ull : _mm512_cmplt_epu8_mask(_mm512_sub_epi8(codes, first), span);
        const __mmask16 kept = _mm512_mask_cmpeq_epi32_mask(
            lanes, _mm512_and_si512(_mm512_movm_epi8(inside), pixelBytes), pixelBytes);
        counted += static_cast<unsigned>(__builtin_popcount(kept));
        const __mmask64 upper = _mm512_movepi8_mask(codes);
        const __m512i lo = LookUpEach<kSame>(low, codes, upper);
        const __m512i hi = LookUpEach<kSame>(high, codes, upper);
        for (int c = 0; c < 3; ++c)
          sum[c] = _mm512_mask_add_epi32(
              sum[c], kept, sum[c], _mm512_maskz_permutex2var_epi8(valueBytes, lo, toValue[c], hi));
      }
      for (int c = 0; c < 3; ++c) sums[c] += LaneSum(sum[c]);
    }
    sums[3] += counted;
  }
}

}  // namespace

void SumBlockRowAvx512(const BlockSumData& data, const uint8_t* row, std::size_t width,
                       std::size_t block, uint64_t* sums) {
  if (data.sameTables) {
    SumRuns<true>(data, row, width, block, sums);
  } else {
    SumRuns<false>(data, row, width, block, sums);
  }
}

}  // namespace kiv
