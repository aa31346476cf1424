#include "AutoWhiteModel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "AutoWhiteCoefficients.h"
#include "LightEstimates.h"

namespace kiv {

static_assert(kAutoWhiteTrainedBins == kAutoWhiteBins, "coefficients for another grid");
static_assert(kAutoWhiteTrainedChannels == kAutoWhiteChannelCount,
              "coefficients for other histograms");

namespace {

const int kMask = kAutoWhiteBins - 1;
// Keeps the shifted value positive for any log-ratio of 16-bit values.
const int32_t kBinBias = (int32_t{1} << kAutoWhiteBinShift) * kAutoWhiteBins * 16;

struct LogTable {
  int32_t values[65536];
  int32_t ofCode[256];  // of each code's linear value
  LogTable() {
    values[0] = 0;
    for (unsigned v = 1; v < 65536; ++v)
      values[v] = static_cast<int32_t>(std::lround(std::log(static_cast<double>(v)) * 65536.0));
    for (int code = 0; code < 256; ++code) ofCode[code] = values[kAutoWhiteLinear[code]];
  }
};

const LogTable& Logs() {
  static const LogTable table;
  return table;
}

inline bool Kept(int r, int g, int b, const PixelGuard& guard) {
  if (!guard.enabled) return true;
  return r > guard.low && g > guard.low && b > guard.low && r < guard.high && g < guard.high &&
         b < guard.high;
}

}  // namespace

int32_t AutoWhiteLog(unsigned value) { return value < 65536 ? Logs().values[value] : 0; }

int AutoWhiteBin(int32_t logRatio, int32_t origin) {
  const int32_t half = int32_t{1} << (kAutoWhiteBinShift - 1);
  return ((logRatio - origin + half + kBinBias) >> kAutoWhiteBinShift) & kMask;
}

AutoWhiteStats::AutoWhiteStats() : m_seen(0) { std::memset(m_bins, 0, sizeof m_bins); }

void AutoWhiteStats::AddRow(const uint8_t* row, int count, int step, int rOff, int gOff, int bOff,
                            const PixelGuard& guard) {
  const unsigned offsets[3] = {static_cast<unsigned>(rOff), static_cast<unsigned>(gOff),
                               static_cast<unsigned>(bOff)};
  m_codes.AddPixels(row, static_cast<std::size_t>(count), static_cast<std::size_t>(step), offsets,
                    GuardRange(guard));
  const LogTable& logs = Logs();
  const auto cell = [](const int32_t* l, unsigned r, unsigned g, unsigned b) {
    return AutoWhiteBin(l[g] - l[r], kAutoWhiteOriginU) * kAutoWhiteBins +
           AutoWhiteBin(l[g] - l[b], kAutoWhiteOriginV);
  };
  bool previousKept = false;
  int previous[3] = {0, 0, 0};
  for (int x = 0; x < count; ++x, row += step) {
    const int r = row[rOff], g = row[gOff], b = row[bOff];
    ++m_seen;
    const bool kept = Kept(r, g, b, guard);
    const int lin[3] = {kAutoWhiteLinear[r], kAutoWhiteLinear[g], kAutoWhiteLinear[b]};
    if (kept && lin[0] > 0 && lin[1] > 0 && lin[2] > 0) {
      const int at = cell(logs.ofCode, r, g, b);
      ++m_bins[kAutoWhitePixels][at];
      if (std::max(r, std::max(g, b)) >= kAutoWhiteBrightCode) ++m_bins[kAutoWhiteBright][at];
    }
    if (kept && previousKept) {
      const unsigned dr = std::abs(lin[0] - previous[0]), dg = std::abs(lin[1] - previous[1]),
                     db = std::abs(lin[2] - previous[2]);
      if (dr > 0 && dg > 0 && db > 0) ++m_bins[kAutoWhiteEdges][cell(logs.values, dr, dg, db)];
    }
    previousKept = kept;
    std::copy(lin, lin + 3, previous);
  }
}

void AutoWhiteStats::Merge(const AutoWhiteStats& other) {
  for (int c = 0; c < kAutoWhiteChannelCount; ++c)
    for (int i = 0; i < kAutoWhiteCells; ++i) m_bins[c][i] += other.m_bins[c][i];
  m_seen += other.m_seen;
  m_codes.Merge(other.m_codes);
}

bool AutoWhiteStats::Estimate(double light[3], double* confidence) const {
  light[0] = light[1] = light[2] = 1.0;
  *confidence = 0.0;
  uint64_t totals[kAutoWhiteChannelCount] = {};
  for (int c = 0; c < kAutoWhiteChannelCount; ++c)
    for (int i = 0; i < kAutoWhiteCells; ++i) totals[c] += m_bins[c][i];
  if (totals[kAutoWhitePixels] == 0) return false;

  // The score of each light is the bias plus each histogram, as shares of
  // its samples, convolved (wrapping) with its channel's filter.
  double score[kAutoWhiteCells];
  std::copy(kAutoWhiteBias, kAutoWhiteBias + kAutoWhiteCells, score);
  for (int c = 0; c < kAutoWhiteChannelCount; ++c) {
    if (totals[c] == 0) continue;
    const double* filter = kAutoWhiteFilter[c];
    for (int a = 0; a < kAutoWhiteBins; ++a)
      for (int b = 0; b < kAutoWhiteBins; ++b) {
        const uint64_t n = m_bins[c][a * kAutoWhiteBins + b];
        if (n == 0) continue;
        const double share = static_cast<double>(n) / static_cast<double>(totals[c]);
        for (int i = 0; i < kAutoWhiteBins; ++i) {
          const double* filterRow = filter + ((i - a) & kMask) * kAutoWhiteBins;
          double* scoreRow = score + i * kAutoWhiteBins;
          for (int j = 0; j < kAutoWhiteBins; ++j)
            scoreRow[j] += share * filterRow[(j - b) & kMask];
        }
      }
  }

  // Softmax, then the mean of the probabilities in a window about the peak:
  // a light between bins, and no pull from a far second peak.
  const int peak = static_cast<int>(std::max_element(score, score + kAutoWhiteCells) - score);
  const double top = score[peak];
  double total = 0.0;
  for (double s : score) total += std::exp(s - top);
  const int pu = peak / kAutoWhiteBins, pv = peak % kAutoWhiteBins;
  double mass = 0.0, du = 0.0, dv = 0.0;
  for (int i = -kAutoWhiteWindow; i <= kAutoWhiteWindow; ++i)
    for (int j = -kAutoWhiteWindow; j <= kAutoWhiteWindow; ++j) {
      const double p =
          std::exp(score[((pu + i) & kMask) * kAutoWhiteBins + ((pv + j) & kMask)] - top);
      mass += p;
      du += p * i;
      dv += p * j;
    }
  const double scale = 1.0 / (int32_t{1} << (16 - kAutoWhiteBinShift));
  const double u = kAutoWhiteOriginU / 65536.0 + scale * (pu + du / mass);
  const double v = kAutoWhiteOriginV / 65536.0 + scale * (pv + dv / mass);
  // u = log(g/r) and v = log(g/b) of the light.
  light[0] = std::exp(-u);
  light[2] = std::exp(-v);
  // Far from shades of grey, the picture is likely unlike any the filters
  // learnt from: the estimate goes half way to it (in log space).
  double classic[3];
  if (MinkowskiLight(m_codes, kAutoWhiteFallbackNorm, classic) &&
      LightAngle(light, classic) > kAutoWhiteFallbackDegrees) {
    for (int c = 0; c < 3; ++c) light[c] = std::sqrt(light[c] * classic[c]);
  }
  const double kept = static_cast<double>(totals[kAutoWhitePixels]) / static_cast<double>(m_seen);
  *confidence = std::min(1.0, kept * mass / total);
  return true;
}

}  // namespace kiv
