// The auto estimator's statistics of a linear copy: the histograms and
// lights the coefficients were fitted to (the values below are what
// scripts/train-auto-white.py --stats makes of the same pixels), and
// pictures with nothing to measure.
#include "AutoWhiteModel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "LinearCopy.h"

namespace {

using kiv::AutoWhiteStats;
using kiv::PixelGuard;

typedef std::vector<std::vector<int>> Row;  // red, green, blue triples

// Two rows: a run with a blue step of 0 (no step counted), a guarded dark
// pixel, a clipped one, a black one, bright ones. Under 32 pixels a side,
// each pixel is a block of the copy.
const std::vector<Row> kRows = {
    {{200, 120, 60}, {201, 121, 60}, {30, 60, 90}, {5, 100, 100}, {40, 80, 120}, {40, 80, 121}},
    {{250, 240, 230}, {249, 240, 230}, {120, 120, 120}, {0, 0, 0}, {90, 140, 40}, {210, 180, 160}}};

const PixelGuard kGuard = {true, 5, 250};
const PixelGuard kNoGuard = {false, 5, 250};

// The rows as 3-byte pixels, red at `red` and blue at 2 - red.
AutoWhiteStats Stats(const std::vector<Row>& rows, const PixelGuard& guard, unsigned red = 0) {
  const unsigned offsets[3] = {red, 1, 2 - red};
  const unsigned width = rows.empty() ? 0 : static_cast<unsigned>(rows[0].size());
  std::vector<uint8_t> bytes;
  for (const Row& row : rows)
    for (const std::vector<int>& pixel : row)
      for (unsigned c = 0; c < 3; ++c) bytes.push_back(static_cast<uint8_t>(pixel[offsets[c]]));
  return AutoWhiteStats(kiv::MakeLinearCopy(bytes.data(), 3 * std::size_t{width}, width,
                                            static_cast<unsigned>(rows.size()), offsets,
                                            kiv::SrgbDecodeTables(), nullptr, guard));
}

struct Bin {
  kiv::AutoWhiteHistogram histogram;
  int u, v;
  uint64_t count;
};

const auto kBlocks = kiv::kAutoWhiteBlocks;
const auto kSteps = kiv::kAutoWhiteSteps;
const auto kBright = kiv::kAutoWhiteBright;

}  // namespace

TEST(AutoWhiteStats, CountsAsTheTrainingScriptDoes) {
  const std::vector<Bin> expected = {
      {kBlocks, 3, 30, 2},  {kBlocks, 4, 15, 1},  {kBlocks, 9, 26, 1}, {kBlocks, 10, 25, 1},
      {kBlocks, 10, 26, 1}, {kBlocks, 15, 11, 1}, {kBlocks, 19, 9, 1}, {kBlocks, 21, 7, 1},
      {kSteps, 2, 9, 1},    {kSteps, 4, 31, 1},   {kSteps, 13, 21, 1}, {kSteps, 18, 15, 1},
      {kSteps, 19, 9, 1},   {kSteps, 31, 6, 1},   {kSteps, 31, 22, 1}, {kBright, 3, 30, 2},
      {kBright, 15, 11, 1}, {kBright, 19, 9, 1}};
  const double lights[3][3] = {{0.34432830633334177, 0.26249925824199116, 0.21372294702576231},
                               {0.67761283623092028, 0.60633809993107934, 0.54941011502388792},
                               {0.94731059739070722, 0.87136644541084918, 0.791302357518883}};
  for (unsigned red : {0u, 2u}) {
    SCOPED_TRACE(red == 0 ? "RGB" : "BGR");
    const AutoWhiteStats stats = Stats(kRows, kGuard, red);
    uint64_t total = 0, counted = 0;
    for (const Bin& bin : expected) {
      EXPECT_EQ(stats.Count(bin.histogram, bin.u, bin.v), bin.count)
          << bin.histogram << " " << bin.u << " " << bin.v;
      total += bin.count;
    }
    for (int h = 0; h < kiv::kAutoWhiteHistogramCount; ++h)
      for (int u = 0; u < kiv::kAutoWhiteBins; ++u)
        for (int v = 0; v < kiv::kAutoWhiteBins; ++v)
          counted += stats.Count(static_cast<kiv::AutoWhiteHistogram>(h), u, v);
    EXPECT_EQ(counted, total) << "counts in bins not expected";
    for (int l = 0; l < kiv::kAutoWhiteLightCount; ++l)
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(stats.Light(static_cast<kiv::AutoWhiteLight>(l))[c], lights[l][c], 1e-15);
    EXPECT_NEAR(stats.TonedSpread(), 1.2045431577513839, 1e-12);
  }
}

TEST(AutoWhiteStats, NothingToMeasureGivesNoEstimate) {
  const struct {
    const char* name;
    std::vector<Row> rows;
    PixelGuard guard;
  } cases[] = {
      {"no pixels", {}, kGuard},
      {"all guarded", {{{250, 100, 100}, {3, 100, 100}, {100, 255, 100}}}, kGuard},
      {"all black", {{{0, 0, 0}, {0, 0, 0}}}, kNoGuard},
      {"a black channel each", {{{0, 10, 10}, {10, 0, 10}, {10, 10, 0}}}, kNoGuard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double light[3] = {7, 7, 7}, confidence = 7;
    EXPECT_FALSE(Stats(c.rows, c.guard).Estimate(light, &confidence));
    EXPECT_EQ(light[0], 1.0);
    EXPECT_EQ(light[1], 1.0);
    EXPECT_EQ(light[2], 1.0);
    EXPECT_EQ(confidence, 0.0);
  }
}

TEST(AutoWhiteLog, MatchesTheTrainingScript) {
  const struct {
    unsigned value;
    int32_t log;
  } cases[] = {{0, 0}, {1, 0}, {2, 45426}, {20, 196328}, {1000, 452707}, {65535, 726816}};
  for (const auto& c : cases) EXPECT_EQ(kiv::AutoWhiteLog(c.value), c.log) << c.value;
}
