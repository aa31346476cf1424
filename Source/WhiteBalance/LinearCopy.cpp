/*
 * Shrinks a picture to a small grid of block means in linear light, for the auto estimator. Start
 * sizes the grid and clears the sums, AddRow adds each row to its blocks, Merge joins the sums of
 * two builders, and Finish divides them into means. Start must have succeeded before rows are
 * added. Because everything until Finish is integer addition, the order of rows and merges does
 * not change the result.
 */
#include "LinearCopy.h"

#include <cmath>
#include <new>

#include "AutoWhiteCoefficients.h"
#include "AutoWhiteModel.h"
#include "BlockSums.h"
#include "ChannelHistogram.h"

namespace kiv {

DecodeTables SrgbDecodeTables() { return {{kAutoWhiteLinear, kAutoWhiteLinear, kAutoWhiteLinear}}; }

// Rounds up, so that neither side gives more than kCopyGrid blocks: a side of kCopyGrid + 1 gets
// blocks of 2. An empty picture gets 1, since Start divides by the block.
unsigned CopyBlock(unsigned width, unsigned height) {
  const unsigned side = width > height ? width : height;
  const unsigned block = (side + kCopyGrid - 1) / kCopyGrid;
  return block > 0 ? block : 1;
}

LinearCopyBuilder::LinearCopyBuilder() = default;
LinearCopyBuilder::~LinearCopyBuilder() = default;

bool LinearCopyBuilder::Start(unsigned width, unsigned height, const unsigned offsets[3],
                              const DecodeTables& tables, const PixelGuard& guard) {
  m_width = width;
  m_height = height;
  m_block = CopyBlock(width, height);
  m_columns = (width + m_block - 1) / m_block;
  m_rows = (height + m_block - 1) / m_block;
  const uint16_t* byByte[3];
  for (int c = 0; c < 3; ++c) {
    m_offsets[c] = offsets[c];
    // Turns tables by channel into tables by byte. The offsets must be 0, 1 and 2 in some order,
    // or an entry stays unset.
    byByte[offsets[c]] = tables.channel[c];
  }
  m_data.reset(new (std::nothrow) BlockSumData);
  if (!m_data) return false;
  const CodeRange range = GuardRange(guard);
  MakeBlockSumData(byByte, range.first, range.span, m_data.get());
  try {
    // Four sums a block: one for each byte of a pixel, then the count of pixels that passed the
    // guard.
    m_sums.assign(std::size_t{4} * m_columns * m_rows, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// `y` must be below the height. With blocks of 4 in 3 columns, row 9 falls in block row 2, whose
// sums start at 4 * 3 * 2 = 24.
void LinearCopyBuilder::AddRow(unsigned y, const uint8_t* row) {
  SumBlockRow(*m_data, row, m_width, m_block,
              m_sums.data() + std::size_t{4} * m_columns * (y / m_block));
}

// Both builders must have been started with the same size and offsets, as the sums are matched by
// index alone.
void LinearCopyBuilder::Merge(const LinearCopyBuilder& other) {
  for (std::size_t i = 0; i < m_sums.size(); ++i) m_sums[i] += other.m_sums[i];
}

LinearCopy LinearCopyBuilder::Finish(const Matrix3* toWorking) const {
  LinearCopy copy;
  copy.width = m_columns;
  copy.height = m_rows;
  copy.block = m_block;
  copy.pixels = uint64_t{m_width} * m_height;
  const std::size_t blocks = std::size_t{m_columns} * m_rows;
  copy.rgb.assign(3 * blocks, 0);
  copy.measured.assign(blocks, 0);
  for (std::size_t i = 0; i < blocks; ++i) {
    const uint64_t* sums = m_sums.data() + 4 * i;
    const uint64_t n = sums[3];
    copy.kept += n;
    const unsigned bx = static_cast<unsigned>(i % m_columns),
                   by = static_cast<unsigned>(i / m_columns);
    // The last column and row may be cut short: a width of 10 in blocks of 4 leaves 2 pixels for
    // the third.
    const uint64_t w = (bx + 1) * m_block < m_width ? m_block : m_width - bx * m_block;
    const uint64_t h = (by + 1) * m_block < m_height ? m_block : m_height - by * m_block;
    // A block needs half of its real pixels counted, so 4 of 8 will do. A rejected block stays
    // zero and unmeasured, though its pixels are already in `kept`.
    if (n == 0 || 2 * n < w * h) continue;
    copy.measured[i] = 1;
    uint16_t* rgb = copy.rgb.data() + 3 * i;
    // Adding n / 2 rounds to nearest: a sum of 7 over 2 pixels gives 4.
    for (int c = 0; c < 3; ++c) rgb[c] = static_cast<uint16_t>((sums[m_offsets[c]] + n / 2) / n);
    if (toWorking == nullptr) continue;
    // All three are mixed before `rgb` is overwritten, since each needs the unmixed values.
    double mixed[3];
    for (int c = 0; c < 3; ++c)
      mixed[c] =
          toWorking->m[c][0] * rgb[0] + toWorking->m[c][1] * rgb[1] + toWorking->m[c][2] * rgb[2];
    for (int c = 0; c < 3; ++c)
      rgb[c] = static_cast<uint16_t>(mixed[c] <= 0       ? 0
                                     : mixed[c] >= 65535 ? 65535
                                                         : std::lround(mixed[c]));
  }
  return copy;
}

LinearCopy MakeLinearCopy(const uint8_t* rows, std::size_t stride, unsigned width, unsigned height,
                          const unsigned offsets[3], const DecodeTables& tables,
                          const Matrix3* toWorking, const PixelGuard& guard) {
  LinearCopyBuilder builder;
  if (!builder.Start(width, height, offsets, tables, guard)) return LinearCopy();
  for (unsigned y = 0; y < height; ++y) builder.AddRow(y, rows + y * stride);
  return builder.Finish(toWorking);
}

}  // namespace kiv
