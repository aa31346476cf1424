// The auto estimator's statistics: the histograms the coefficients were
// fitted to (the counts below are what scripts/train-auto-white.py makes of
// the same pixels), their independence of layout and of how rows arrive,
// and pictures with nothing to measure.
#include "AutoWhiteModel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using kiv::AutoWhiteStats;
using kiv::PixelGuard;

typedef std::vector<std::vector<int>> Row;  // red, green, blue triples

// Two rows: a run with a blue step of 0 (no edge), a guarded dark pixel
// breaking the run of neighbours, a clipped one, a black one, bright ones.
const std::vector<Row> kRows = {
    {{200, 120, 60}, {201, 121, 60}, {30, 60, 90}, {5, 100, 100}, {40, 80, 120}, {40, 80, 121}},
    {{250, 240, 230}, {249, 240, 230}, {120, 120, 120}, {0, 0, 0}, {90, 140, 40}, {210, 180, 160}}};

const PixelGuard kGuard = {true, 5, 250};
const PixelGuard kNoGuard = {false, 5, 250};

// A row as bytes: `step` bytes a pixel, red, green and blue at the offsets
// given, the other bytes 0x5a so that reading them shows.
std::vector<uint8_t> Bytes(const Row& row, int step, int r, int g, int b) {
  std::vector<uint8_t> bytes(row.size() * step, 0x5a);
  for (std::size_t x = 0; x < row.size(); ++x) {
    bytes[x * step + r] = static_cast<uint8_t>(row[x][0]);
    bytes[x * step + g] = static_cast<uint8_t>(row[x][1]);
    bytes[x * step + b] = static_cast<uint8_t>(row[x][2]);
  }
  return bytes;
}

void Add(AutoWhiteStats* stats, const Row& row, const PixelGuard& guard, int step = 3, int r = 2,
         int g = 1, int b = 0) {
  const std::vector<uint8_t> bytes = Bytes(row, step, r, g, b);
  stats->AddRow(bytes.data(), static_cast<int>(row.size()), step, r, g, b, guard);
}

struct Bin {
  kiv::AutoWhiteChannel channel;
  int u, v;
  uint64_t count;
};

void ExpectBins(const AutoWhiteStats& stats, const std::vector<Bin>& expected) {
  uint64_t total = 0;
  for (const Bin& bin : expected) {
    EXPECT_EQ(stats.Count(bin.channel, bin.u, bin.v), bin.count)
        << bin.channel << " " << bin.u << " " << bin.v;
    total += bin.count;
  }
  uint64_t counted = 0;
  for (int c = 0; c < kiv::kAutoWhiteChannelCount; ++c)
    for (int u = 0; u < kiv::kAutoWhiteBins; ++u)
      for (int v = 0; v < kiv::kAutoWhiteBins; ++v)
        counted += stats.Count(static_cast<kiv::AutoWhiteChannel>(c), u, v);
  EXPECT_EQ(counted, total) << "counts in bins not expected";
}

const auto kPixels = kiv::kAutoWhitePixels;
const auto kEdges = kiv::kAutoWhiteEdges;
const auto kBright = kiv::kAutoWhiteBright;

}  // namespace

TEST(AutoWhiteStats, CountsAsTheTrainingScriptDoes) {
  AutoWhiteStats guarded;
  for (const Row& row : kRows) Add(&guarded, row, kGuard);
  ExpectBins(guarded, {{kPixels, 3, 30, 2},
                       {kPixels, 4, 15, 1},
                       {kPixels, 9, 26, 1},
                       {kPixels, 10, 25, 1},
                       {kPixels, 10, 26, 1},
                       {kPixels, 15, 11, 1},
                       {kPixels, 19, 9, 1},
                       {kPixels, 21, 7, 1},
                       {kEdges, 4, 31, 1},
                       {kEdges, 19, 9, 1},
                       {kEdges, 31, 22, 1},
                       {kBright, 3, 30, 2},
                       {kBright, 15, 11, 1},
                       {kBright, 19, 9, 1}});
  EXPECT_EQ(guarded.Seen(), 12u);

  // Unguarded, the clipped and the dark pixel count, and edges run through
  // them; the black one has no chromaticity but its neighbours' steps do.
  AutoWhiteStats all;
  for (const Row& row : kRows) Add(&all, row, kNoGuard);
  ExpectBins(all, {{kPixels, 3, 30, 2},
                   {kPixels, 4, 15, 1},
                   {kPixels, 9, 26, 1},
                   {kPixels, 10, 25, 1},
                   {kPixels, 10, 26, 1},
                   {kPixels, 15, 11, 1},
                   {kPixels, 19, 9, 2},
                   {kPixels, 21, 7, 1},
                   {kPixels, 28, 7, 1},
                   {kEdges, 3, 3, 1},
                   {kEdges, 4, 15, 1},
                   {kEdges, 4, 31, 1},
                   {kEdges, 19, 9, 1},
                   {kEdges, 20, 26, 1},
                   {kEdges, 21, 7, 1},
                   {kEdges, 31, 22, 1},
                   {kBright, 3, 30, 2},
                   {kBright, 15, 11, 1},
                   {kBright, 19, 9, 2}});
}

TEST(AutoWhiteStats, LayoutAndHowRowsArriveDoNotChangeTheEstimate) {
  AutoWhiteStats whole;
  for (const Row& row : kRows) Add(&whole, row, kGuard);
  double light[3], confidence;
  ASSERT_TRUE(whole.Estimate(light, &confidence));

  // Red, green, blue in a 4-byte pixel; and each row gathered apart, then merged.
  AutoWhiteStats rgbx, merged;
  for (const Row& row : kRows) {
    Add(&rgbx, row, kGuard, 4, 0, 1, 2);
    AutoWhiteStats part;
    Add(&part, row, kGuard);
    merged.Merge(part);
  }
  for (const AutoWhiteStats* other : {&rgbx, &merged}) {
    double otherLight[3], otherConfidence;
    ASSERT_TRUE(other->Estimate(otherLight, &otherConfidence));
    for (int c = 0; c < 3; ++c) EXPECT_EQ(otherLight[c], light[c]);
    EXPECT_EQ(otherConfidence, confidence);
  }
  EXPECT_GT(confidence, 0.0);
  // Three of the twelve pixels were left out.
  EXPECT_LE(confidence, 0.75);
}

TEST(AutoWhiteStats, NothingToMeasureGivesNoEstimate) {
  const struct {
    const char* name;
    Row row;
    PixelGuard guard;
  } cases[] = {
      {"no pixels", {}, kGuard},
      {"all guarded", {{250, 100, 100}, {3, 100, 100}, {100, 255, 100}}, kGuard},
      {"all black", {{0, 0, 0}, {0, 0, 0}}, kNoGuard},
      {"a black channel each", {{0, 10, 10}, {10, 0, 10}, {10, 10, 0}}, kNoGuard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AutoWhiteStats stats;
    Add(&stats, c.row, c.guard);
    double light[3] = {7, 7, 7}, confidence = 7;
    EXPECT_FALSE(stats.Estimate(light, &confidence));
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
