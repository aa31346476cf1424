// A small copy of a picture in linear light: the mean of each block of
// pixels that the guard lets through, on a grid of at most kCopyGrid blocks
// a side, so that whatever is measured on it costs one pass over the pixels
// and hardly depends on the picture's size. The file's codes reach linear
// light through a table per channel, and the block means may then be taken
// into a working space by a 3 x 3 matrix.
#ifndef KIV_LINEARCOPY_H
#define KIV_LINEARCOPY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kiv {

struct PixelGuard;
struct BlockSumData;

const unsigned kCopyGrid = 32;

// Linear light of each 8-bit code, times 65535, per channel (red, green, blue).
struct DecodeTables {
  const uint16_t* channel[3];
};
// The sRGB curve's table for all three channels.
DecodeTables SrgbDecodeTables();

// Row by row: working space = m * linear file values.
struct Matrix3 {
  double m[3][3];
};

struct LinearCopy {
  unsigned width = 0;  // blocks
  unsigned height = 0;
  unsigned block = 1;  // pixels a side
  // Red, green and blue of each block, row by row, linear light times 65535;
  // 0, 0, 0 where fewer than half of the block's pixels were let through.
  std::vector<uint16_t> rgb;
  std::vector<uint8_t> measured;  // 1 for a block with a mean
  uint64_t pixels = 0;            // every pixel offered
  uint64_t kept = 0;              // those the guard let through
};

// The side of a block for a picture of width x height pixels.
unsigned CopyBlock(unsigned width, unsigned height);

// Sums the blocks of rows as they come, in any order and split among any
// parts: integer sums, so any split gives the same copy.
class LinearCopyBuilder {
 public:
  LinearCopyBuilder();
  ~LinearCopyBuilder();
  // For 3-byte pixels with red, green and blue at byte `offsets`. False
  // when the memory cannot be had.
  bool Start(unsigned width, unsigned height, const unsigned offsets[3], const DecodeTables& tables,
             const PixelGuard& guard);
  // Row `y` of the picture.
  void AddRow(unsigned y, const uint8_t* row);
  void Merge(const LinearCopyBuilder& other);
  // The copy, its means taken through `toWorking` when there is one.
  LinearCopy Finish(const Matrix3* toWorking) const;

 private:
  unsigned m_width = 0, m_height = 0, m_block = 1, m_columns = 0, m_rows = 0;
  unsigned m_offsets[3] = {0, 1, 2};
  std::unique_ptr<BlockSumData> m_data;
  // Per block: the sums of bytes 0, 1 and 2 of the pixels, then the pixels counted.
  std::vector<uint64_t> m_sums;
};

// The copy of a whole picture of `height` rows `stride` bytes apart.
LinearCopy MakeLinearCopy(const uint8_t* rows, std::size_t stride, unsigned width, unsigned height,
                          const unsigned offsets[3], const DecodeTables& tables,
                          const Matrix3* toWorking, const PixelGuard& guard);

}  // namespace kiv

#endif
