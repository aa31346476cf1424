/*
 * Sums the linear channel values and counts the kept pixels of each block along a row of
 * three-byte pixels. MakeBlockSumData prepares the tables and the accepted code range; SumBlockRow
 * then runs a kernel chosen once from the CPU's features. The scalar kernel adds to sums, so
 * callers zero them before a block's first row.
 */
#include "BlockSums.h"

#include <kiv/CpuFeatures.h>

namespace kiv {

// Keeps the table pointers, so the tables must outlive data. sameTables compares addresses, not
// contents.
void MakeBlockSumData(const uint16_t* const linear[3], unsigned first, unsigned span,
                      BlockSumData* data) {
  for (int i = 0; i < 3; ++i) {
    data->linear[i] = linear[i];
    for (int code = 0; code < 256; ++code) {
      data->low[i][code] = static_cast<uint8_t>(linear[i][code] & 0xff);
      data->high[i][code] = static_cast<uint8_t>(linear[i][code] >> 8);
    }
  }
  data->sameTables = linear[0] == linear[1] && linear[1] == linear[2];
  data->first = first;
  data->span = span;
}

namespace {

void SumRun(const BlockSumData& data, const uint8_t* pixels, std::size_t count, uint64_t sums[4]) {
  const unsigned first = data.first, span = data.span;
  const uint16_t *t0 = data.linear[0], *t1 = data.linear[1], *t2 = data.linear[2];
  uint64_t s0 = 0, s1 = 0, s2 = 0, n = 0;
  // Branch-free: every pixel costs the same, whatever the guard decides.
  for (const uint8_t* p = pixels; p < pixels + 3 * count; p += 3) {
    const unsigned a = p[0], b = p[1], c = p[2];
    // Unsigned wrap-around makes one comparison test both ends: with first 5, code 3 becomes a
    // huge number and fails.
    const uint32_t keep = static_cast<uint32_t>(a - first < span) &
                          static_cast<uint32_t>(b - first < span) &
                          static_cast<uint32_t>(c - first < span);
    const uint32_t mask = 0u - keep;
    s0 += t0[a] & mask;
    s1 += t1[b] & mask;
    s2 += t2[c] & mask;
    n += keep;
  }
  sums[0] += s0;
  sums[1] += s1;
  sums[2] += s2;
  sums[3] += n;
}

}  // namespace

void SumBlockRowScalar(const BlockSumData& data, const uint8_t* row, std::size_t width,
                       std::size_t block, uint64_t* sums) {
  // block must not be zero, or x never advances. The last block may be shorter: width 10 in blocks
  // of 4 gives 4, 4 and 2.
  for (std::size_t x = 0; x < width; x += block, sums += 4)
    SumRun(data, row + 3 * x, block < width - x ? block : width - x, sums);
}

BlockSumFn BlockSumKernelFor(std::uint32_t features) {
  static const KernelPath<BlockSumFn> kPaths[] = {
#if KIV_SIMD_X86
    {SumBlockRowAvx512, kCpuAvx512},
#endif
    {SumBlockRowScalar, 0}
  };
  return ChooseKernel(kPaths, features);
}

void SumBlockRow(const BlockSumData& data, const uint8_t* row, std::size_t width, std::size_t block,
                 uint64_t* sums) {
  static const BlockSumFn chosen = BlockSumKernelFor(CpuFeatures());
  chosen(data, row, width, block, sums);
}

}  // namespace kiv
