// The estimator behind the method "auto": statistics gathered in one pass
// over the pixels, and the light they point to.
#ifndef KIV_AUTOWHITEMODEL_H
#define KIV_AUTOWHITEMODEL_H

#include <cstdint>

#include "ChannelHistogram.h"

namespace kiv {

// File values; when enabled, a pixel with any channel <= low or >= high is
// left out.
struct PixelGuard {
  bool enabled;
  int low;
  int high;
};

// Integer-only statistics, so that the estimate does not depend on bands or
// threads.
class AutoWhiteStats {
 public:
  // `count` pixels starting at `row`, `step` bytes apart; rOff, gOff and bOff
  // are the byte offsets of red, green and blue inside a pixel.
  void AddRow(const uint8_t* row, int count, int step, int rOff, int gOff, int bOff,
              const PixelGuard& guard);
  void Merge(const AutoWhiteStats& other);
  // The estimated light, linear RGB (any scale), and a confidence in 0..1.
  // False when nothing was measured.
  bool Estimate(double light[3], double* confidence) const;

 private:
  ChannelHistogram m_histogram;
};

}  // namespace kiv

#endif
