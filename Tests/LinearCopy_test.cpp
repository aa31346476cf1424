// The auto estimator's small linear copy against a plain pixel-by-pixel
// mean of the same blocks, and each path of its kernel against the plain one: the training script's
// twin and the trained coefficients rely on every block mean being exactly the same whatever the
// picture, guard, layout, and however the rows are split and merged.
#include "LinearCopy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "AutoWhiteCoefficients.h"
#include "AutoWhiteModel.h"
#include "BlockSums.h"
#include <kiv/CpuFeatures.h>

namespace {

using kiv::LinearCopy;
using kiv::PixelGuard;

struct Picture {
  unsigned width, height;
  std::vector<uint8_t> bytes;  // 3-byte pixels, rows without padding
};

// Codes that find the corners: the guard's edges, black and clipped runs.
Picture Random(std::mt19937* random, unsigned width, unsigned height) {
  // Both sides of the guard 5 and 250 are here: Kept refuses 5 and 250 themselves and lets 6 and
  // 249 through.
  const uint8_t ends[] = {0, 1, 4, 5, 6, 249, 250, 251, 255};
  // One byte in four, where kind gives 0, comes from the list above. The elements are single
  // bytes, so sizeof ends is also their number.
  std::uniform_int_distribution<int> code(0, 255), kind(0, 3), end(0, sizeof ends - 1);
  Picture p{width, height, std::vector<uint8_t>(std::size_t{3} * width * height)};
  for (uint8_t& byte : p.bytes)
    byte = static_cast<uint8_t>(kind(*random) == 0 ? ends[end(*random)] : code(*random));
  return p;
}

// Both limits are exclusive, and one channel outside them drops the whole pixel. A guard of 5 and
// 250 keeps codes 6 to 249; 100 and 101 keep nothing, as no code lies between them. The channel
// order does not matter here.
bool Kept(const uint8_t* pixel, const PixelGuard& guard) {
  for (int c = 0; c < 3; ++c)
    if (guard.enabled && (pixel[c] <= guard.low || pixel[c] >= guard.high)) return false;
  return true;
}

// Each block's mean by the definition: a block with fewer than half of its
// pixels kept has none.
LinearCopy Plain(const Picture& p, const unsigned offsets[3], const PixelGuard& guard) {
  LinearCopy copy;
  // The block side is taken from the library itself; the test of fixed sizes below checks it
  // separately. Rounding up keeps the partial blocks at the right and bottom edges: 33x40 with
  // blocks of 2 gives a copy of 17x20.
  copy.block = kiv::CopyBlock(p.width, p.height);
  copy.width = (p.width + copy.block - 1) / copy.block;
  copy.height = (p.height + copy.block - 1) / copy.block;
  copy.pixels = uint64_t{p.width} * p.height;
  copy.rgb.assign(std::size_t{3} * copy.width * copy.height, 0);
  copy.measured.assign(std::size_t{copy.width} * copy.height, 0);
  for (unsigned by = 0; by < copy.height; ++by)
    for (unsigned bx = 0; bx < copy.width; ++bx) {
      uint64_t sums[3] = {0, 0, 0}, kept = 0, area = 0;
      // Blocks are cut off at the picture's edge, and area counts only the pixels really there, so
      // a partial block is judged by its own size.
      for (unsigned y = by * copy.block; y < p.height && y < (by + 1) * copy.block; ++y)
        for (unsigned x = bx * copy.block; x < p.width && x < (bx + 1) * copy.block; ++x) {
          const uint8_t* pixel = &p.bytes[3 * (std::size_t{y} * p.width + x)];
          ++area;
          if (!Kept(pixel, guard)) continue;
          ++kept;
          // offsets[c] is the place of channel c within the pixel, so {2, 1, 0} reads red from the
          // third byte while the sums stay in the order red, green, blue.
          for (int c = 0; c < 3; ++c) sums[c] += kiv::kAutoWhiteLinear[pixel[offsets[c]]];
        }
      // Counted before the block can be dismissed, so the total includes kept pixels of blocks
      // that get no mean.
      copy.kept += kept;
      // Exactly half is enough: 2 of 4 pixels give a mean, 4 of 9 do not. A dismissed block keeps
      // the zeros set above in both rgb and measured.
      if (kept == 0 || 2 * kept < area) continue;
      const std::size_t at = std::size_t{by} * copy.width + bx;
      copy.measured[at] = 1;
      // Adding half the divisor rounds to the nearest whole number, halves upwards: a sum of 10
      // over 4 pixels gives 12 / 4 = 3.
      for (int c = 0; c < 3; ++c)
        copy.rgb[3 * at + c] = static_cast<uint16_t>((sums[c] + kept / 2) / kept);
    }
  return copy;
}

// Everything is compared exactly, without a tolerance. Different dimensions end the comparison at
// once, since the vectors would then differ in length.
void ExpectSame(const LinearCopy& a, const LinearCopy& b) {
  ASSERT_EQ(a.width, b.width);
  ASSERT_EQ(a.height, b.height);
  EXPECT_EQ(a.block, b.block);
  EXPECT_EQ(a.pixels, b.pixels);
  EXPECT_EQ(a.kept, b.kept);
  EXPECT_EQ(a.measured, b.measured);
  EXPECT_EQ(a.rgb, b.rgb);
}

}  // namespace

TEST(LinearCopy, BlocksKeepTheCopyWithinTheGridWhateverTheSize) {
  // The block is the longer side divided by 32, rounded up, and at least 1: 33 gives 2, 6000 gives
  // 188, and 65535 gives 2048. An empty picture still gets 1, so dividing by the block is
  // possible.
  const struct {
    unsigned width, height, block;
  } cases[] = {{0, 0, 1},         {1, 1, 1},         {32, 7, 1},      {33, 1, 2},
               {64, 64, 2},       {65, 64, 3},       {96, 64, 3},     {1, 1000, 32},
               {4000, 3000, 125}, {6000, 4000, 188}, {65535, 2, 2048}};
  for (const auto& c : cases)
    EXPECT_EQ(kiv::CopyBlock(c.width, c.height), c.block) << c.width << "x" << c.height;
}

TEST(LinearCopy, BlockMeansAsThePlainLoopWhateverTheSplit) {
  // The last guard keeps no pixel at all, so no block may be measured, whatever the size.
  const PixelGuard guards[] = {{false, 5, 250}, {true, 5, 250}, {true, 100, 101}};
  const unsigned offsets[][3] = {{0, 1, 2}, {2, 1, 0}};
  const struct {
    unsigned width, height;
  } sizes[] = {{1, 1}, {5, 3}, {32, 32}, {33, 40}, {70, 9}, {97, 130}};
  // One generator with a fixed seed runs through all the cases: each gets a different picture, and
  // the same ones come back on the next run.
  std::mt19937 random(20270105);
  for (const auto& size : sizes)
    for (const PixelGuard& guard : guards)
      for (const auto& offset : offsets) {
        SCOPED_TRACE(testing::Message()
                     << size.width << "x" << size.height << " guard " << guard.enabled << " "
                     << guard.low << ".." << guard.high << " red at " << offset[0]);
        const Picture p = Random(&random, size.width, size.height);
        const LinearCopy plain = Plain(p, offset, guard);
        ExpectSame(kiv::MakeLinearCopy(p.bytes.data(), 3 * std::size_t{p.width}, p.width, p.height,
                                       offset, kiv::SrgbDecodeTables(), nullptr, guard),
                   plain);
        // Every third row in a part of its own, taken bottom up, then merged.
        kiv::LinearCopyBuilder parts[3];
        // Each part is started with the size of the whole picture, because rows are handed over by
        // their number in it.
        for (auto& part : parts)
          ASSERT_TRUE(part.Start(p.width, p.height, offset, kiv::SrgbDecodeTables(), guard));
        // The test comes before the decrement, so the unsigned counter reaches row 0 and the loop
        // then stops.
        for (unsigned y = p.height; y-- > 0;)
          parts[y % 3].AddRow(y, &p.bytes[3 * std::size_t{y} * p.width]);
        // At 70x9 a block is 3 rows high, so its rows lie in three different parts and only merged
        // sums can give the right mean. At 1x1 two of the parts have received no row. The merge
        // order differs from the order of the rows.
        parts[0].Merge(parts[2]);
        parts[0].Merge(parts[1]);
        ExpectSame(parts[0].Finish(nullptr), plain);
      }
}

TEST(LinearCopy, TheMatrixTakesEachBlockMeanIntoTheWorkingSpace) {
  // With a longer side of 4 the block is 1, so each pixel is its own mean and can be followed
  // through the matrix by hand.
  const Picture p{4, 1, {10, 120, 240, 200, 100, 50, 0, 0, 0, 60, 60, 60}};
  const unsigned rgb[3] = {0, 1, 2};
  const PixelGuard guard = {false, 5, 250};
  const LinearCopy plain =
      kiv::MakeLinearCopy(p.bytes.data(), 12, 4, 1, rgb, kiv::SrgbDecodeTables(), nullptr, guard);
  // The identity must give exactly what passing no matrix gives, with no rounding loss.
  const kiv::Matrix3 identity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  ExpectSame(
      kiv::MakeLinearCopy(p.bytes.data(), 12, 4, 1, rgb, kiv::SrgbDecodeTables(), &identity, guard),
      plain);
  // Red and blue swapped, green made of more than the whole of red and
  // blue taken away: out of range both ways, held to 0..65535.
  const kiv::Matrix3 mixed = {{{0, 0, 1}, {-1, 0, 3}, {0, 1, 0}}};
  const LinearCopy copy =
      kiv::MakeLinearCopy(p.bytes.data(), 12, 4, 1, rgb, kiv::SrgbDecodeTables(), &mixed, guard);
  for (unsigned i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const uint16_t* in = &plain.rgb[3 * i];
    const uint16_t* out = &copy.rgb[3 * i];
    EXPECT_EQ(out[0], in[2]);
    // Worked out in long, since three times a 16-bit value can pass 65535 and the difference can
    // be negative; the clamp follows only then.
    const long green = 3L * in[2] - in[0];
    EXPECT_EQ(out[1], green < 0 ? 0 : green > 65535 ? 65535 : green);
    EXPECT_EQ(out[2], in[1]);
  }
  EXPECT_EQ(copy.rgb[1], 65535);  // three times the blue of 240
  EXPECT_EQ(copy.rgb[4], 0);      // the red of 200 above three times the blue of 50
}

TEST(LinearCopy, EachChannelDecodesThroughItsOwnTable) {
  // Three tables that cannot be confused: one rises by 257 a code and ends at 65535, one gives
  // 1000 for any code, and one is double the usual table, held to 65535.
  uint16_t ramp[256], flat[256], twice[256];
  for (int code = 0; code < 256; ++code) {
    ramp[code] = static_cast<uint16_t>(code * 257);
    flat[code] = 1000;
    twice[code] = static_cast<uint16_t>(
        2 * kiv::kAutoWhiteLinear[code] > 65535 ? 65535 : 2 * kiv::kAutoWhiteLinear[code]);
  }
  const kiv::DecodeTables tables = {{ramp, flat, twice}};
  // A 2x2 picture has blocks of 1, so the first three results belong to the first pixel, codes 10,
  // 20 and 30.
  const Picture p{2, 2, {10, 20, 30, 12, 22, 32, 14, 24, 34, 16, 26, 36}};
  const unsigned rgb[3] = {0, 1, 2};
  const LinearCopy copy =
      kiv::MakeLinearCopy(p.bytes.data(), 6, 2, 2, rgb, tables, nullptr, {false, 5, 250});
  ASSERT_EQ(copy.rgb.size(), 12u);
  EXPECT_EQ(copy.rgb[0], 10 * 257);
  EXPECT_EQ(copy.rgb[1], 1000);
  EXPECT_EQ(copy.rgb[2], 2 * kiv::kAutoWhiteLinear[30]);
}

TEST(BlockSums, EveryPathSumsAsThePlainLoop) {
  uint16_t ramp[256], reversed[256];
  for (int code = 0; code < 256; ++code) {
    ramp[code] = static_cast<uint16_t>(code * 257);
    // Falls from 65535 to 64770, so code 0 has the largest value and black pixels add to the sums.
    reversed[code] = static_cast<uint16_t>(65535 - code * 3);
  }
  const uint16_t* const same[3] = {kiv::kAutoWhiteLinear, kiv::kAutoWhiteLinear,
                                   kiv::kAutoWhiteLinear};
  const uint16_t* const apart[3] = {ramp, kiv::kAutoWhiteLinear, reversed};
  // Read as a start and a count, 6 and 244 are codes 6 to 249, those a guard of 5 and 250 keeps.
  // The others include the full range, an empty one, a single code, and ranges lacking just the
  // first or last code.
  const struct {
    unsigned first, span;
  } ranges[] = {{0, 256}, {6, 244}, {0, 0}, {100, 1}, {1, 255}, {0, 255}};
  std::mt19937 random(7);
  for (const auto* tables : {same, apart})
    for (const auto& range : ranges) {
      kiv::BlockSumData data;
      kiv::MakeBlockSumData(tables, range.first, range.span, &data);
      // The levels come from the processor running the test, so the kernels covered depend on the
      // machine.
      for (std::uint32_t level : kiv::CpuLevels(kiv::CpuFeatures())) {
        const kiv::BlockSumFn kernel = kiv::BlockSumKernelFor(level);
        // Widths and blocks lie on and either side of 16, and include an empty row. A block of
        // 2000 is wider than any row here, so the whole row becomes one run.
        for (unsigned count : {0u, 1u, 5u, 15u, 16u, 17u, 47u, 188u, 1000u})
          for (unsigned block : {1u, 3u, 16u, 17u, 188u, 2000u}) {
            SCOPED_TRACE(testing::Message()
                         << "level " << level << " range " << range.first << "+" << range.span
                         << " width " << count << " block " << block);
            const Picture p = Random(&random, count, 1);
            // Rounded up for a shorter last run: 47 pixels in blocks of 3 make 16 runs, the last
            // of 2 pixels. No pixels make no runs.
            const std::size_t runs = (count + block - 1) / block;
            // Four sums a run, with four spare entries at the end. Both vectors start filled with
            // 7, so a kernel that writes into the spare entries, or leaves a sum unwritten,
            // differs from the plain loop.
            std::vector<uint64_t> plain(4 * runs + 4, 7), sums(4 * runs + 4, 7);
            kiv::SumBlockRowScalar(data, p.bytes.data(), count, block, plain.data());
            kernel(data, p.bytes.data(), count, block, sums.data());
            EXPECT_EQ(sums, plain);
          }
      }
    }
}
