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

// What the loop needs to know of each code under a guard.
enum : uint8_t {
  kCodeKept = 1,    // inside the guard
  kCodeLit = 2,     // kept and of a linear value above 0
  kCodeBright = 4,  // reaches the bright code
};

void CodeFlags(const PixelGuard& guard, uint8_t flags[256]) {
  for (int code = 0; code < 256; ++code) {
    const bool kept = !guard.enabled || (code > guard.low && code < guard.high);
    flags[code] = static_cast<uint8_t>((kept ? kCodeKept : 0) |
                                       (kept && kAutoWhiteLinear[code] > 0 ? kCodeLit : 0) |
                                       (code >= kAutoWhiteBrightCode ? kCodeBright : 0));
  }
}

inline int Bin(int32_t logRatio, int32_t origin) {
  const int32_t half = int32_t{1} << (kAutoWhiteBinShift - 1);
  return ((logRatio - origin + half + kBinBias) >> kAutoWhiteBinShift) & kMask;
}

inline int Cell(const int32_t* logs, unsigned r, unsigned g, unsigned b) {
  return Bin(logs[g] - logs[r], kAutoWhiteOriginU) * kAutoWhiteBins +
         Bin(logs[g] - logs[b], kAutoWhiteOriginV);
}

}  // namespace

int32_t AutoWhiteLog(unsigned value) { return value < 65536 ? Logs().values[value] : 0; }

int AutoWhiteBin(int32_t logRatio, int32_t origin) { return Bin(logRatio, origin); }

AutoWhiteStats::AutoWhiteStats() : m_seen(0) { std::memset(m_bins, 0, sizeof m_bins); }

void AutoWhiteStats::AddRow(const uint8_t* row, int count, int step, int rOff, int gOff, int bOff,
                            const PixelGuard& guard) {
  if (count <= 0) return;
  const unsigned offsets[3] = {static_cast<unsigned>(rOff), static_cast<unsigned>(gOff),
                               static_cast<unsigned>(bOff)};
  m_codes.AddPixels(row, static_cast<std::size_t>(count), static_cast<std::size_t>(step), offsets,
                    GuardRange(guard));
  uint8_t flags[256];
  CodeFlags(guard, flags);
  const LogTable& logs = Logs();
  const int32_t* ofCode = logs.ofCode;
  const int32_t* values = logs.values;
  uint64_t* pixels = m_bins[kAutoWhitePixels];
  uint64_t* bright = m_bins[kAutoWhiteBright];
  uint64_t* edges = m_bins[kAutoWhiteEdges];
  // Every pixel takes the same path: a sample left out adds 0 to a bin it
  // still finds (the log of 0 is 0), so no branch depends on the picture.
  unsigned previousKept = 0;
  int previous[3] = {0, 0, 0};
  for (int x = 0; x < count; ++x, row += step) {
    const unsigned r = row[rOff], g = row[gOff], b = row[bOff];
    const unsigned all = flags[r] & flags[g] & flags[b];
    const unsigned any = flags[r] | flags[g] | flags[b];
    const unsigned kept = all & kCodeKept;
    const unsigned lit = (all & kCodeLit) >> 1;
    const int at = Cell(ofCode, r, g, b);
    pixels[at] += lit;
    bright[at] += lit & (any >> 2);
    const int lin[3] = {kAutoWhiteLinear[r], kAutoWhiteLinear[g], kAutoWhiteLinear[b]};
    const unsigned dr = static_cast<unsigned>(std::abs(lin[0] - previous[0]));
    const unsigned dg = static_cast<unsigned>(std::abs(lin[1] - previous[1]));
    const unsigned db = static_cast<unsigned>(std::abs(lin[2] - previous[2]));
    const unsigned moved = (dr != 0) & (dg != 0) & (db != 0);
    edges[Cell(values, dr, dg, db)] += kept & previousKept & moved;
    previousKept = kept;
    std::copy(lin, lin + 3, previous);
  }
  m_seen += static_cast<uint64_t>(count);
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
