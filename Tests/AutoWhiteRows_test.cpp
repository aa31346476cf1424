// AutoWhiteStats::AddRow against a plain pixel-by-pixel version of the same
// counts: the trained coefficients and the training script's twin rely on
// every bin being exactly the same, whatever the picture, layout or guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "AutoWhiteCoefficients.h"
#include "AutoWhiteModel.h"

namespace {

using kiv::AutoWhiteStats;
using kiv::PixelGuard;

// One flat array per histogram, indexed u * kAutoWhiteBins + v: Cell() builds that index and
// ExpectSame() reads it back.
struct PlainStats {
  uint64_t bins[kiv::kAutoWhiteChannelCount][kiv::kAutoWhiteCells] = {};
  uint64_t seen = 0;
};

// Both limits are exclusive: with 5 and 250 a code of 6 or 249 is kept, while 5 or 250 in a single
// channel drops the pixel.
bool Kept(int r, int g, int b, const PixelGuard& guard) {
  if (!guard.enabled) return true;
  return r > guard.low && g > guard.low && b > guard.low && r < guard.high && g < guard.high &&
         b < guard.high;
}

// Green is the reference of both axes, so a grey triple gives a difference of 0 in each. Callers
// pass non-zero values only: AutoWhiteLog() gives 0 for 0 as well as for 1, so a zero channel
// would pass for a one.
int Cell(unsigned r, unsigned g, unsigned b) {
  return kiv::AutoWhiteBin(kiv::AutoWhiteLog(g) - kiv::AutoWhiteLog(r), kiv::kAutoWhiteOriginU) *
             kiv::kAutoWhiteBins +
         kiv::AutoWhiteBin(kiv::AutoWhiteLog(g) - kiv::AutoWhiteLog(b), kiv::kAutoWhiteOriginV);
}

void PlainAddRow(PlainStats* stats, const uint8_t* row, int count, int step, int rOff, int gOff,
                 int bOff, const PixelGuard& guard) {
  // Each row starts without a kept neighbour, so the last pixel of one row never forms an edge
  // with the first of the next.
  bool previousKept = false;
  int previous[3] = {0, 0, 0};
  for (int x = 0; x < count; ++x, row += step) {
    const int r = row[rOff], g = row[gOff], b = row[bOff];
    ++stats->seen;
    const bool kept = Kept(r, g, b, guard);
    const int lin[3] = {kiv::kAutoWhiteLinear[r], kiv::kAutoWhiteLinear[g],
                        kiv::kAutoWhiteLinear[b]};
    // A linear value of 0 has no ratio to bin, but the pixel still serves as a neighbour in the
    // edge step below.
    if (kept && lin[0] > 0 && lin[1] > 0 && lin[2] > 0) {
      const int at = Cell(lin[0], lin[1], lin[2]);
      ++stats->bins[kiv::kAutoWhitePixels][at];
      if (std::max(r, std::max(g, b)) >= kiv::kAutoWhiteBrightCode)
        ++stats->bins[kiv::kAutoWhiteBright][at];
    }
    if (kept && previousKept) {
      const unsigned dr = std::abs(lin[0] - previous[0]), dg = std::abs(lin[1] - previous[1]),
                     db = std::abs(lin[2] - previous[2]);
      if (dr > 0 && dg > 0 && db > 0) ++stats->bins[kiv::kAutoWhiteEdges][Cell(dr, dg, db)];
    }
    // Set for dropped pixels too: the run kept, dropped, kept gives no edge, not even between the
    // outer two.
    previousKept = kept;
    std::copy(lin, lin + 3, previous);
  }
}

// Codes that find the corners: uniform ones, the ends of the range and the
// guard's edges, grey pixels, repeats (steps of 0) and small steps.
std::vector<uint8_t> Picture(std::mt19937* random, int width, int step) {
  // The extra byte keeps the vector from being empty at width 0, so that data() has a byte to
  // point to and the loop below has one to fill.
  std::vector<uint8_t> bytes(static_cast<std::size_t>(width) * step + 1);
  const uint8_t ends[] = {0, 1, 2, 4, 5, 6, 199, 200, 249, 250, 251, 254, 255};
  std::uniform_int_distribution<int> code(0, 255), kind(0, 5), end(0, sizeof ends - 1),
      small(-2, 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(code(*random));
  for (int x = 1; x < width; ++x) {
    uint8_t* pixel = &bytes[static_cast<std::size_t>(x) * step];
    const uint8_t* before = pixel - step;
    switch (kind(*random)) {
      case 0:
        for (int c = 0; c < step; ++c) pixel[c] = ends[end(*random)];
        break;
      case 1: std::fill(pixel, pixel + step, static_cast<uint8_t>(code(*random))); break;
      case 2: std::copy(before, before + step, pixel); break;
      case 3:
        for (int c = 0; c < step; ++c)
          pixel[c] = static_cast<uint8_t>(std::min(255, std::max(0, before[c] + small(*random))));
        break;
      default: break;
    }
  }
  return bytes;
}

void ExpectSame(const AutoWhiteStats& stats, const PlainStats& plain) {
  ASSERT_EQ(stats.Seen(), plain.seen);
  for (int c = 0; c < kiv::kAutoWhiteChannelCount; ++c)
    for (int u = 0; u < kiv::kAutoWhiteBins; ++u)
      for (int v = 0; v < kiv::kAutoWhiteBins; ++v)
        ASSERT_EQ(stats.Count(static_cast<kiv::AutoWhiteChannel>(c), u, v),
                  plain.bins[c][u * kiv::kAutoWhiteBins + v])
            << "histogram " << c << " bin " << u << "," << v;
}

}  // namespace

TEST(AutoWhiteStats, RowsCountAsThePlainLoop) {
  const struct {
    int step, r, g, b;
  } layouts[] = {{3, 0, 1, 2}, {3, 2, 1, 0}, {4, 1, 2, 3},
                 {4, 2, 1, 0}, {5, 4, 0, 2}, {1, 0, 0, 0}};
  // Apart from the disabled and the ordinary guard: 0..255 drops only the two end codes, -1..256
  // is enabled yet drops nothing, and 100..101 drops everything, as no whole number lies strictly
  // between.
  const PixelGuard guards[] = {
      {false, 5, 250}, {true, 5, 250}, {true, 0, 255}, {true, -1, 256}, {true, 100, 101}};
  const int widths[] = {0, 1, 2, 3, 7, 16, 63, 257, 1000};
  std::mt19937 random(20261225);
  for (const auto& layout : layouts)
    for (const PixelGuard& guard : guards) {
      SCOPED_TRACE(testing::Message() << "step " << layout.step << " offsets " << layout.r << ","
                                      << layout.g << "," << layout.b << " guard " << guard.enabled
                                      << " " << guard.low << ".." << guard.high);
      // Both sides gather all the widths without a reset, so the comparison after each row also
      // shows that a row adds to the earlier counts and does not replace them.
      AutoWhiteStats stats;
      PlainStats plain;
      for (int width : widths) {
        const std::vector<uint8_t> bytes = Picture(&random, width, layout.step);
        stats.AddRow(bytes.data(), width, layout.step, layout.r, layout.g, layout.b, guard);
        PlainAddRow(&plain, bytes.data(), width, layout.step, layout.r, layout.g, layout.b, guard);
        ExpectSame(stats, plain);
      }
    }
}

TEST(AutoWhiteStats, EveryPairOfNeighboursCountsAsThePlainLoop) {
  // Each code next to each other code, in every channel at once and in one
  // channel with the others grey.
  for (int channel = -1; channel < 3; ++channel) {
    SCOPED_TRACE(channel);
    std::vector<uint8_t> bytes;
    // The stride of b depends on a: 0 meets all 256 codes, 3 only every fourth. Writing a, b, a, b
    // in turn puts the pair next to each other in both orders; the row comes to 68352 pixels.
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; b += 1 + (a & 3)) {
        for (int code : {a, b}) {
          // The grey changes only with a, so within one a the other two channels have steps of 0
          // and no edge counts; with a single channel chosen, edges can arise only where a moves
          // on.
          const uint8_t grey = static_cast<uint8_t>((a * 7 + 13) & 255);
          for (int c = 0; c < 3; ++c)
            bytes.push_back(channel < 0 || c == channel ? static_cast<uint8_t>(code) : grey);
        }
      }
    const int count = static_cast<int>(bytes.size() / 3);
    for (const PixelGuard& guard : {PixelGuard{false, 5, 250}, PixelGuard{true, 5, 250}}) {
      AutoWhiteStats stats;
      PlainStats plain;
      stats.AddRow(bytes.data(), count, 3, 0, 1, 2, guard);
      PlainAddRow(&plain, bytes.data(), count, 3, 0, 1, 2, guard);
      ExpectSame(stats, plain);
    }
  }
}
