// The tables that apply gains in linear light to 8-bit sRGB samples, and the
// kernel that runs them over pixels.
#include "GainTables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kiv/CpuFeatures.h>

namespace {

struct Code {
  int in, out;
};

// MakeGainTable gets a bare pointer, so the vector must already hold an entry for each of the 256
// byte values.
std::vector<unsigned char> Table(double gain, double strength, bool keepClipped) {
  std::vector<unsigned char> table(256);
  kiv::MakeGainTable(gain, strength, keepClipped, table.data());
  return table;
}

}  // namespace

TEST(GainTables, DecodeMultiplyEncodeRoundAndSaturate) {
  // Worked by hand from the IEC 61966-2-1 curve: 128 is 0.21586 linear,
  // twice that encodes to 0.6888, x 255 = 175.6.
  struct Case {
    // The factor tested is gain raised to strength, so 4 at 0.5 has to give the same codes as 2 at
    // 1.
    double gain, strength;
    std::vector<Code> codes;
  } cases[] = {
      {2, 1, {{0, 0}, {1, 2}, {10, 18}, {11, 19}, {50, 71}, {128, 176}, {200, 255}, {254, 255}}},
      {0.5, 1, {{0, 0}, {1, 1}, {10, 5}, {11, 6}, {50, 34}, {128, 92}, {200, 146}, {254, 187}}},
      {1.5, 1, {{1, 2}, {10, 14}, {11, 16}, {50, 62}, {128, 154}, {200, 239}, {254, 255}}},
      // Half strength of 4 is 2.
      {4, 0.5, {{1, 2}, {10, 18}, {50, 71}, {128, 176}, {200, 255}}},
  };
  for (const Case& c : cases) {
    const std::vector<unsigned char> table = Table(c.gain, c.strength, true);
    for (const Code& code : c.codes) {
      EXPECT_EQ(table[code.in], code.out)
          << "gain " << c.gain << "^" << c.strength << " code " << code.in;
    }
  }
}

TEST(GainTables, StrengthZeroAndGainOneAreTheIdentity) {
  for (double gain : {1.0, 0.25, 3.0, 1e-3, 1e3}) {
    for (double strength : {0.0, 1.0}) {
      // Gain 1 runs at both strengths, the other gains at strength 0 alone, since 3 at strength 1
      // would change the codes.
      if (gain != 1.0 && strength != 0.0) continue;
      const std::vector<unsigned char> table = Table(gain, strength, false);
      for (int code = 0; code < 256; ++code)
        ASSERT_EQ(table[code], code) << "gain " << gain << "^" << strength;
    }
  }
}

TEST(GainTables, KeepClippedKeeps255Only) {
  const std::vector<unsigned char> kept = Table(0.5, 1, true);
  const std::vector<unsigned char> tinted = Table(0.5, 1, false);
  EXPECT_EQ(kept[255], 255);
  // Half of full linear light encodes to about 0.7354, and 0.7354 x 255 = 187.5 rounds up to 188.
  EXPECT_EQ(tinted[255], 188);
  for (int code = 0; code < 255; ++code) EXPECT_EQ(kept[code], tinted[code]) << code;
}

TEST(GainTables, EachBytePositionHasItsTable) {
  // Runs of every length around the kernels' steps, from an odd address
  // too, at every level this CPU runs.
  unsigned char tables[3][256];
  // The three tables must differ, or a kernel that mixed up byte positions would still pass. The
  // first two disagree at every code, because one flips four bits and the other all eight.
  for (int code = 0; code < 256; ++code) {
    tables[0][code] = static_cast<unsigned char>(code ^ 0x55);
    tables[1][code] = static_cast<unsigned char>(255 - code);
    tables[2][code] = static_cast<unsigned char>(code * 7);
  }
  const unsigned char* const byPosition[3] = {tables[0], tables[1], tables[2]};
  const std::vector<std::size_t> runs = {0, 1, 2, 7, 8, 9, 63, 64, 65, 127, 128, 129, 200};
  for (std::uint32_t level : kiv::CpuLevels(kiv::CpuFeatures())) {
    const kiv::GainTablesFn kernel = kiv::GainTablesFor(level);
    for (std::size_t skip : {0, 1})
      for (std::size_t pixels : runs) {
        SCOPED_TRACE(testing::Message()
                     << "level " << level << ", " << pixels << " pixels from " << skip);
        // The extra byte behind the run keeps its 0xaa unless a kernel writes too far. It also
        // keeps the buffers non-empty for a run of 0 pixels.
        std::vector<unsigned char> in(skip + 3 * pixels + 1), out(skip + 3 * pixels + 1, 0xaa);
        // The factor 37 is odd, so the bytes go through all 256 values before they repeat.
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 37 + 11);
        kernel(byPosition, in.data() + skip, out.data() + skip, pixels);
        for (std::size_t i = 0; i < 3 * pixels; ++i)
          ASSERT_EQ(out[skip + i], tables[i % 3][in[skip + i]]) << "byte " << i;
        EXPECT_EQ(out[skip + 3 * pixels], 0xaa) << "written past the run";
        // In place gives the same.
        std::vector<unsigned char> same = in;
        kernel(byPosition, same.data() + skip, same.data() + skip, pixels);
        // The skipped byte in front and the guard byte behind are left out, because `same` holds
        // input bytes there and `out` holds 0xaa.
        EXPECT_EQ(std::vector<unsigned char>(same.begin() + skip, same.end() - 1),
                  std::vector<unsigned char>(out.begin() + skip, out.end() - 1));
      }
  }
}
