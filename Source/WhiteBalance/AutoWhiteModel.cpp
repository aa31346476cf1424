/*
 * Estimates the colour of a picture's light from a reduced linear copy. The constructor bins the
 * log-ratios g/r and g/b of blocks and of steps between neighbours into wrapping histograms, and
 * adds simple light estimates, a colour spread and a median brightness. Estimate convolves these
 * with trained filters into a score for each candidate light, averages about the peak, and draws
 * the result towards neutral where it looks doubtful. Both halves must use the same origin, bin
 * width and wrapping, since the filters are tied to that grid.
 */
#include "AutoWhiteModel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "AutoWhiteCoefficients.h"
#include "LightEstimates.h"

namespace kiv {

// The filters and the bias are plain tables indexed with these sizes; a mismatch would read wrong
// cells, so it stops the build.
static_assert(kAutoWhiteTrainedBins == kAutoWhiteBins, "coefficients for another grid");
static_assert(kAutoWhiteTrainedInputs == kAutoWhiteHistogramCount + kAutoWhiteLightCount,
              "coefficients for other inputs");
static_assert(kAutoWhiteCopyGrid == kCopyGrid, "coefficients for another copy");

namespace {

// Wrapping by mask works only while kAutoWhiteBins is a power of two.
const int kMask = kAutoWhiteBins - 1;
// Keeps the shifted value positive for any log-ratio of 16-bit values.
const int32_t kBinBias = (int32_t{1} << kAutoWhiteBinShift) * kAutoWhiteBins * 16;
// The width of a bin as a natural logarithm. Table logs count 1/65536 units, so a shift of 12, for
// example, would make a bin 4096 units or 1/16 wide.
const double kBinWidth = 1.0 / (int32_t{1} << (16 - kAutoWhiteBinShift));
const double kLuminance[3] = {0.2126, 0.7152, 0.0722};

// Natural logarithms in fixed point, 65536 standing for 1.0, so that a ratio of two channels
// becomes an integer subtraction. Zero has no logarithm and shares the entry value of 1; the
// statistics skip zero channels before they look up a cell.
struct LogTable {
  int32_t values[65536];
  LogTable() {
    values[0] = 0;
    for (unsigned v = 1; v < 65536; ++v)
      values[v] = static_cast<int32_t>(std::lround(std::log(static_cast<double>(v)) * 65536.0));
  }
};

// Built at the first call; the initialization of a local static is thread-safe.
const LogTable& Logs() {
  static const LogTable table;
  return table;
}

// Adding half a bin rounds to the nearest, so bin k is centred on origin plus k bins. The bias is
// a whole number of turns round the grid and vanishes in the mask; ratios beyond the grid wrap to
// its other side.
inline int Bin(int32_t logRatio, int32_t origin) {
  const int32_t half = int32_t{1} << (kAutoWhiteBinShift - 1);
  return ((logRatio - origin + half + kBinBias) >> kAutoWhiteBinShift) & kMask;
}

// The row is log(g/r) and the column log(g/b), so brightness cancels out: scaling all three
// channels alike keeps the cell, apart from rounding.
inline int Cell(const int32_t* logs, unsigned r, unsigned g, unsigned b) {
  return Bin(logs[g] - logs[r], kAutoWhiteOriginU) * kAutoWhiteBins +
         Bin(logs[g] - logs[b], kAutoWhiteOriginV);
}

// The chromaticities' spread about their best line against the log luminance.
double SpreadAboutLuminance(const std::vector<double>& x) {
  const std::size_t n = x.size() / 3;
  // A line fits two points exactly, so fewer than three show no spread.
  if (n < 3) return 0;
  std::vector<double> y(n), t[2] = {std::vector<double>(n), std::vector<double>(n)};
  double sy = 0, syy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double* p = &x[3 * i];
    // Needs all channels above zero, which holds because the constructor collects only such
    // blocks.
    y[i] = std::log(kLuminance[0] * p[0] + kLuminance[1] * p[1] + kLuminance[2] * p[2]);
    t[0][i] = std::log(p[1]) - std::log(p[0]);
    t[1][i] = std::log(p[1]) - std::log(p[2]);
    sy += y[i];
    syy += y[i] * y[i];
  }
  const double count = static_cast<double>(n);
  const double det = count * syy - sy * sy;
  double total = 0;
  for (const std::vector<double>& ti : t) {
    double st = 0, sty = 0;
    for (std::size_t i = 0; i < n; ++i) {
      st += ti[i];
      sty += ti[i] * y[i];
    }
    // det is count squared times the variance of the log luminance. Where that is almost nil the
    // slope would be noise, so the spread is taken about the mean instead.
    const double slope = det > 1e-12 * count * count ? (count * sty - sy * st) / det : 0;
    const double offset = (st - slope * sy) / count;
    double squares = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double r = ti[i] - offset - slope * y[i];
      squares += r * r;
    }
    total += squares / count;
  }
  return std::sqrt(total);
}

// A light spread bilinearly over the grid, as the histograms' shares are.
void AddPointSpread(const double light[3], const double* filter, double* score) {
  const double fu = (std::log(light[1] / light[0]) - kAutoWhiteOriginU / 65536.0) / kBinWidth;
  const double fv = (std::log(light[1] / light[2]) - kAutoWhiteOriginV / 65536.0) / kBinWidth;
  // floor, not truncation, keeps the fractions in 0..1 below the origin too: -0.25 gives bin -1,
  // which the mask wraps to the last, and a fraction of 0.75. A position of 3.25 puts 0.75 into
  // bin 3 and 0.25 into bin 4.
  const double iu = std::floor(fu), iv = std::floor(fv);
  const double au = fu - iu, av = fv - iv;
  for (int du = 0; du < 2; ++du)
    for (int dv = 0; dv < 2; ++dv) {
      const double share = (du ? au : 1 - au) * (dv ? av : 1 - av);
      const int a = static_cast<int>(static_cast<long long>(iu) + du) & kMask;
      const int b = static_cast<int>(static_cast<long long>(iv) + dv) & kMask;
      for (int i = 0; i < kAutoWhiteBins; ++i) {
        const double* filterRow = filter + ((i - a) & kMask) * kAutoWhiteBins;
        double* scoreRow = score + i * kAutoWhiteBins;
        for (int j = 0; j < kAutoWhiteBins; ++j) scoreRow[j] += share * filterRow[(j - b) & kMask];
      }
    }
}

}  // namespace

int32_t AutoWhiteLog(unsigned value) { return value < 65536 ? Logs().values[value] : 0; }

int AutoWhiteBin(int32_t logRatio, int32_t origin) { return Bin(logRatio, origin); }

// One pass fills the histograms and collects the blocks with three non-zero channels; the
// remaining figures come from that list. Without such a block m_blocks stays 0, which makes
// Estimate decline.
AutoWhiteStats::AutoWhiteStats(const LinearCopy& copy) {
  std::memset(m_bins, 0, sizeof m_bins);
  for (auto& light : m_lights) light[0] = light[1] = light[2] = 1;
  m_kept = copy.pixels > 0 ? static_cast<double>(copy.kept) / static_cast<double>(copy.pixels) : 0;
  const int32_t* logs = Logs().values;
  const unsigned bright = kAutoWhiteLinear[kAutoWhiteBrightCode];
  const unsigned w = copy.width, h = copy.height;
  std::vector<double> lit;
  lit.reserve(3 * std::size_t{w} * h);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      const std::size_t at = std::size_t{y} * w + x;
      if (!copy.measured[at]) continue;
      const uint16_t* p = &copy.rgb[3 * at];
      // Steps to the block on the left and to the one above.
      const std::size_t before[2] = {x > 0 ? at - 1 : at, y > 0 ? at - w : at};
      // In the first column or row the entry is the block itself and is skipped, so each
      // neighbouring pair counts once.
      for (std::size_t other : before) {
        if (other == at || !copy.measured[other]) continue;
        const uint16_t* q = &copy.rgb[3 * other];
        const unsigned d[3] = {static_cast<unsigned>(std::abs(p[0] - q[0])),
                               static_cast<unsigned>(std::abs(p[1] - q[1])),
                               static_cast<unsigned>(std::abs(p[2] - q[2]))};
        // Only the size of a step matters, not its direction. A channel that did not change has no
        // logarithm, so the step is dropped.
        if (d[0] != 0 && d[1] != 0 && d[2] != 0)
          ++m_bins[kAutoWhiteSteps][Cell(logs, d[0], d[1], d[2])];
      }
      if (p[0] == 0 || p[1] == 0 || p[2] == 0) continue;
      const int cell = Cell(logs, p[0], p[1], p[2]);
      ++m_bins[kAutoWhiteBlocks][cell];
      if (std::max(p[0], std::max(p[1], p[2])) >= bright) ++m_bins[kAutoWhiteBright][cell];
      for (int c = 0; c < 3; ++c) lit.push_back(p[c] / 65535.0);
    }
  m_blocks = static_cast<unsigned>(lit.size() / 3);
  if (m_blocks == 0) return;
  const double n = m_blocks;
  for (int c = 0; c < 3; ++c) {
    double sum = 0, powers = 0;
    std::vector<double> values(m_blocks);
    for (unsigned i = 0; i < m_blocks; ++i) {
      const double v = lit[3 * i + c];
      sum += v;
      powers += std::pow(v, kAutoWhiteShadesNorm);
      values[i] = v;
    }
    m_lights[kAutoWhiteGreyWorld][c] = sum / n;
    m_lights[kAutoWhiteShadesOfGrey][c] = std::pow(powers / n, 1 / kAutoWhiteShadesNorm);
    // Nearest rank: with 10 blocks, a percentile of 95 would give ceil(9.5) = 10, hence index 9,
    // the largest. Each channel is ranked alone, on a copy, because nth_element reorders it while
    // the triples in lit must stay together.
    const double wanted = std::ceil(kAutoWhitePercentile / 100 * n);
    const std::size_t rank = wanted < 1 ? 0 : static_cast<std::size_t>(wanted) - 1;
    std::nth_element(values.begin(), values.begin() + rank, values.end());
    m_lights[kAutoWhitePatch][c] = values[rank];
  }
  m_toned = SpreadAboutLuminance(lit);
  std::vector<double> luminance(m_blocks);
  for (unsigned i = 0; i < m_blocks; ++i)
    luminance[i] = kLuminance[0] * lit[3 * i] + kLuminance[1] * lit[3 * i + 1] +
                   kLuminance[2] * lit[3 * i + 2];
  // The lower median for an even count: index 1 of 4 blocks.
  const std::size_t middle = (m_blocks - 1) / 2;
  std::nth_element(luminance.begin(), luminance.begin() + middle, luminance.end());
  m_key = std::log(luminance[middle]);
}

// Sets green to 1 and scales red and blue against it. With nothing measured it returns false,
// leaving a neutral light and zero confidence.
bool AutoWhiteStats::Estimate(double light[3], double* confidence) const {
  light[0] = light[1] = light[2] = 1.0;
  *confidence = 0.0;
  if (m_blocks == 0) return false;

  // The score of each light is the bias plus each input convolved
  // (wrapping) with its filter: the histograms as shares of their samples,
  // the classic lights as points between bins.
  double score[kAutoWhiteCells];
  std::copy(kAutoWhiteBias, kAutoWhiteBias + kAutoWhiteCells, score);
  for (int c = 0; c < kAutoWhiteHistogramCount; ++c) {
    uint64_t total = 0;
    for (int i = 0; i < kAutoWhiteCells; ++i) total += m_bins[c][i];
    // An empty histogram adds nothing, and its shares would divide by zero.
    if (total == 0) continue;
    const double* filter = kAutoWhiteFilter[c];
    for (int a = 0; a < kAutoWhiteBins; ++a)
      for (int b = 0; b < kAutoWhiteBins; ++b) {
        const uint64_t n = m_bins[c][a * kAutoWhiteBins + b];
        if (n == 0) continue;
        const double share = static_cast<double>(n) / static_cast<double>(total);
        for (int i = 0; i < kAutoWhiteBins; ++i) {
          const double* filterRow = filter + ((i - a) & kMask) * kAutoWhiteBins;
          double* scoreRow = score + i * kAutoWhiteBins;
          for (int j = 0; j < kAutoWhiteBins; ++j)
            scoreRow[j] += share * filterRow[(j - b) & kMask];
        }
      }
  }
  for (int l = 0; l < kAutoWhiteLightCount; ++l)
    AddPointSpread(m_lights[l], kAutoWhiteFilter[kAutoWhiteHistogramCount + l], score);

  // Softmax, then the mean of the probabilities in a window about the peak:
  // a light between bins, and no pull from a far second peak.
  const int peak = static_cast<int>(std::max_element(score, score + kAutoWhiteCells) - score);
  // Subtracting the top score keeps every exponent at or below zero, so exp cannot overflow and
  // the peak alone contributes 1 to mass and total.
  const double top = score[peak];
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
  // How far the whole softmax spreads about the peak, in bins.
  double total = 0, su = 0, suu = 0, sv = 0, svv = 0;
  for (int i = 0; i < kAutoWhiteBins; ++i)
    for (int j = 0; j < kAutoWhiteBins; ++j) {
      const double p = std::exp(score[i * kAutoWhiteBins + j] - top);
      // The shortest signed way round the grid: with 64 bins and the peak at 62, bin 1 gives ((1 -
      // 62 + 32) & 63) - 32 = 3.
      const int oi = ((i - pu + kAutoWhiteBins / 2) & kMask) - kAutoWhiteBins / 2;
      const int oj = ((j - pv + kAutoWhiteBins / 2) & kMask) - kAutoWhiteBins / 2;
      total += p;
      su += p * oi;
      suu += p * oi * oi;
      sv += p * oj;
      svv += p * oj * oj;
    }
  su /= total;
  sv /= total;
  // Rounding can push a variance of nearly zero below it, hence the max before the root.
  const double spread = std::sqrt(std::max(0.0, suu / total - su * su + svv / total - sv * sv));
  const double u = kAutoWhiteOriginU / 65536.0 + kBinWidth * (pu + du / mass);
  const double v = kAutoWhiteOriginV / 65536.0 + kBinWidth * (pv + dv / mass);
  // u = log(g/r) and v = log(g/b) of the light.
  const double learned[3] = {std::exp(-u), 1.0, std::exp(-v)};

  // Do no harm: the estimate goes towards the identity where it is
  // unsure, disagrees with shades of grey or is a small correction; it is
  // not applied to a picture whose colour follows its luminance alone, and
  // fades out for one far darker or brighter than the photos it learnt
  // from, all metered to a mid grey (a night scene, snow).
  const double neutral[3] = {1, 1, 1};
  const double features[3] = {spread, LightAngle(learned, m_lights[kAutoWhiteShadesOfGrey]) / 10,
                              LightAngle(learned, neutral) / 10};
  const double z = kAutoWhiteShrink[0] - kAutoWhiteShrink[1] * features[0] -
                   kAutoWhiteShrink[2] * features[1] - kAutoWhiteShrink[3] * features[2];
  // Rises from 0 at the first spread to 1 at the second; unit() cuts off what lies outside.
  const double toned = (m_toned - kAutoWhiteTonedSpreads[0]) /
                       (kAutoWhiteTonedSpreads[1] - kAutoWhiteTonedSpreads[0]);
  const double dark = 1 - (kAutoWhiteKeys[0] - m_key) / kAutoWhiteKeyFade;
  const double bright = 1 - (m_key - kAutoWhiteKeys[1]) / kAutoWhiteKeyFade;
  auto unit = [](double x) { return std::min(1.0, std::max(0.0, x)); };
  // The factors multiply, so a zero in any one leaves the light neutral.
  const double weight = unit(toned) * unit(dark) * unit(bright) / (1 + std::exp(-z));
  // The weight scales the logarithm: at 0.5 a red of 0.64 becomes its square root, 0.8.
  light[0] = std::exp(-weight * u);
  light[2] = std::exp(-weight * v);

  // The confidence: 0.3 where the predicted error is kAutoWhiteMarkedDegrees.
  const double inputs[6] = {1, features[0], features[1], features[2], 1 - m_kept, weight};
  double fit = 0;
  for (int i = 0; i < 6; ++i) fit += kAutoWhiteErrorFit[i] * inputs[i];
  // The fit predicts log(error + 0.5), undone here. No error gives confidence 1, the marked error
  // 0.3, and twice that 0.09.
  const double predicted = std::max(0.0, std::exp(fit) - 0.5);
  *confidence = std::pow(0.3, predicted / kAutoWhiteMarkedDegrees);
  return true;
}

}  // namespace kiv
