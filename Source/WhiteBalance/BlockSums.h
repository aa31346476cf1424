// The one pass of the auto estimator's linear copy: the sums, in linear
// light, of the guarded pixels of a row cut into runs of a block's width.
#ifndef KIV_BLOCKSUMS_H
#define KIV_BLOCKSUMS_H

#include <cstddef>
#include <cstdint>

namespace kiv {

struct BlockSumData {
  // Byte i of a pixel (0..2): linear light times 65535 of each code, and
  // the same split into low and high bytes for the vector paths.
  const uint16_t* linear[3];
  uint8_t low[3][256];
  uint8_t high[3][256];
  bool sameTables;  // the three tables are one
  // A pixel counts when each of its bytes lies in first .. first + span - 1.
  unsigned first;
  unsigned span;
};

// Fills `data` from the tables of bytes 0..2 of a pixel and the range.
void MakeBlockSumData(const uint16_t* const linear[3], unsigned first, unsigned span,
                      BlockSumData* data);

// `width` 3-byte pixels at `row` in runs of `block` (the last may be
// shorter): adds to sums[4 b .. 4 b + 2] the linear values of bytes 0..2 of
// the counted pixels of run b, and to sums[4 b + 3] how many counted. The
// path is chosen once, by CpuFeatures() (CpuFeatures.h).
void SumBlockRow(const BlockSumData& data, const uint8_t* row, std::size_t width, std::size_t block,
                 uint64_t* sums);

// The kernels themselves, for comparing them: the same sums from each.
typedef void (*BlockSumFn)(const BlockSumData& data, const uint8_t* row, std::size_t width,
                           std::size_t block, uint64_t* sums);
void SumBlockRowScalar(const BlockSumData& data, const uint8_t* row, std::size_t width,
                       std::size_t block, uint64_t* sums);
#if KIV_SIMD_X86
// 16 pixels a step, the tables looked up by byte permutes (x86/); needs kCpuAvx512.
void SumBlockRowAvx512(const BlockSumData& data, const uint8_t* row, std::size_t width,
                       std::size_t block, uint64_t* sums);
#endif
// The kernel SumBlockRow runs where the CPU has `features`.
BlockSumFn BlockSumKernelFor(std::uint32_t features);

}  // namespace kiv

#endif
