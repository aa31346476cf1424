#include "AutoWhiteModel.h"

#include "LightEstimates.h"

namespace kiv {

namespace {
// Shades of grey with this norm: the best of the classic estimators on
// measured photos, guarded.
const double kNorm = 6;
}  // namespace

void AutoWhiteStats::AddRow(const uint8_t* row, int count, int step, int rOff, int gOff, int bOff,
                            const PixelGuard& guard) {
  const unsigned offsets[3] = {static_cast<unsigned>(rOff), static_cast<unsigned>(gOff),
                               static_cast<unsigned>(bOff)};
  m_histogram.AddPixels(row, static_cast<std::size_t>(count), static_cast<std::size_t>(step),
                        offsets, GuardRange(guard));
}

void AutoWhiteStats::Merge(const AutoWhiteStats& other) { m_histogram.Merge(other.m_histogram); }

bool AutoWhiteStats::Estimate(double light[3], double* confidence) const {
  if (!MinkowskiLight(m_histogram, kNorm, light)) return false;
  *confidence = HistogramConfidence(m_histogram, light);
  return true;
}

}  // namespace kiv
