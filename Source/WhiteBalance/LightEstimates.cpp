/*
 * Derives light estimates from a channel histogram and turns a light into gains. MinkowskiLight
 * and PercentileLight each reduce the counts to one linear value per channel; HistogramConfidence
 * uses both as references and scores a given light by its LightAngle to them.
 */
#include "LightEstimates.h"

#include <cmath>

#include "SrgbCurve.h"

namespace kiv {

namespace {
// Rec. 709 luminance weights of linear red, green and blue.
const double kLuminance[3] = {0.2126, 0.7152, 0.0722};
const double kPi = 3.14159265358979323846;
}  // namespace

bool MinkowskiLight(const ChannelHistogram& histogram, double p, double light[3]) {
  const std::uint64_t n = histogram.Counted();
  if (n == 0) return false;
  const double* linear = SrgbLinearTable();
  for (int c = 0; c < 3; ++c) {
    double sum = 0;
    // Code 0 is black and adds nothing to the sum, but its pixels still count in n.
    for (unsigned code = 1; code < 256; ++code) {
      const std::uint64_t count = histogram.Count(c, code);
      if (count != 0) sum += static_cast<double>(count) * std::pow(linear[code], p);
    }
    light[c] = std::pow(sum / static_cast<double>(n), 1 / p);
  }
  return true;
}

bool PercentileLight(const ChannelHistogram& histogram, double percentile, double light[3]) {
  const std::uint64_t n = histogram.Counted();
  if (n == 0) return false;
  // The rank of the value wanted, 1..n.
  double wanted = std::ceil(percentile / 100 * static_cast<double>(n));
  // Percentile 0 would give rank 0, which code 0 meets even when no pixel has it. For 250 pixels,
  // percentile 99 gives 247.5, so rank 248.
  if (wanted < 1) wanted = 1;
  const double* linear = SrgbLinearTable();
  for (int c = 0; c < 3; ++c) {
    std::uint64_t seen = 0;
    unsigned code = 0;
    // Stopping at 255 makes that code the fallback and keeps the table index valid.
    for (; code < 255; ++code) {
      seen += histogram.Count(c, code);
      if (static_cast<double>(seen) >= wanted) break;
    }
    light[c] = linear[code];
  }
  return true;
}

bool NeutralGains(const double light[3], double gains[3]) {
  double luminance = 0;
  bool usable = true;
  for (int c = 0; c < 3; ++c) {
    usable = usable && light[c] > 0 && std::isfinite(light[c]);
    luminance += kLuminance[c] * light[c];
  }
  // Gain times light equals the luminance in each channel, so the light becomes grey at unchanged
  // luminance: (0.5, 0.4, 0.2) has luminance 0.407 and gets gains of about 0.81, 1.02 and 2.03.
  // One unusable channel sets all three gains to 1.
  for (int c = 0; c < 3; ++c) gains[c] = usable ? luminance / light[c] : 1;
  return usable;
}

double LightAngle(const double a[3], const double b[3]) {
  const double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  const double norms = std::sqrt((a[0] * a[0] + a[1] * a[1] + a[2] * a[2]) *
                                 (b[0] * b[0] + b[1] * b[1] + b[2] * b[2]));
  if (!(norms > 0)) return 0;
  const double cosine = dot / norms;
  // Rounding can push the cosine just past 1, where acos would return NaN.
  return std::acos(cosine >= 1 ? 1 : cosine <= -1 ? -1 : cosine) * 180 / kPi;
}

double HistogramConfidence(const ChannelHistogram& histogram, const double light[3]) {
  double mean[3], bright[3];
  if (histogram.Pixels() == 0 || !MinkowskiLight(histogram, 1, mean) ||
      !PercentileLight(histogram, 99, bright)) {
    return 0;
  }
  const double coverage =
      static_cast<double>(histogram.Counted()) / static_cast<double>(histogram.Pixels());
  const double a = LightAngle(light, mean), b = LightAngle(light, bright);
  // The worse of the two angles decides. With 80% of the pixels counted and an angle of half
  // kDisagreementDegrees, the confidence is 0.8 * 0.5 = 0.4.
  const double angle = a > b ? a : b;
  const double agreement = angle >= kDisagreementDegrees ? 0 : 1 - angle / kDisagreementDegrees;
  return coverage * agreement;
}

}  // namespace kiv
