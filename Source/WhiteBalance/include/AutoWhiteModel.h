// The `auto` white-balance estimator: integer histograms of the pixels'
// log-chromaticities gathered in one pass, and a learned filter over them
// whose coefficients are compiled in (AutoWhiteCoefficients.h, made by
// scripts/train-auto-white.py).
#ifndef KIV_AUTOWHITEMODEL_H
#define KIV_AUTOWHITEMODEL_H

#include <cstdint>

#include "ChannelHistogram.h"

namespace kiv {

// File values; a pixel with any channel <= low or >= high is left out when enabled.
struct PixelGuard {
  bool enabled;
  int low;
  int high;
};

// The histograms the estimate is made from, one per kind of sample; each is
// kAutoWhiteBins x kAutoWhiteBins bins of (log g/r, log g/b), wrapped.
enum AutoWhiteChannel {
  kAutoWhitePixels,  // every pixel kept by the guard
  kAutoWhiteEdges,   // absolute differences of neighbours in a row, both kept
  kAutoWhiteBright,  // kept pixels whose brightest channel reaches the bright code
  kAutoWhiteChannelCount
};
const int kAutoWhiteBinsLog2 = 5;
const int kAutoWhiteBins = 1 << kAutoWhiteBinsLog2;
const int kAutoWhiteCells = kAutoWhiteBins * kAutoWhiteBins;

// Integer-only statistics so the estimate does not depend on bands or threads.
class AutoWhiteStats {
 public:
  AutoWhiteStats();
  // `count` pixels starting at `row`, `step` bytes apart; rOff/gOff/bOff are the byte offsets of
  // red, green and blue inside a pixel (so RGB and BGR layouts both work).
  void AddRow(const uint8_t* row, int count, int step, int rOff, int gOff, int bOff,
              const PixelGuard& guard);
  void Merge(const AutoWhiteStats& other);
  // The estimated light, linear RGB (any scale), and a confidence in 0..1.
  // Returns false when nothing was measured (then the caller uses gains 1,1,1, confidence 0).
  bool Estimate(double light[3], double* confidence) const;

  // What was gathered, for checking against the training script's twin.
  uint64_t Count(AutoWhiteChannel channel, int uBin, int vBin) const {
    return m_bins[channel][uBin * kAutoWhiteBins + vBin];
  }
  uint64_t Seen() const { return m_seen; }

 private:
  uint64_t m_bins[kAutoWhiteChannelCount][kAutoWhiteCells];
  uint64_t m_seen;  // every pixel offered, kept or not
  // For the classic estimate the learned one is checked against.
  ChannelHistogram m_codes;
};

// The bin of a log-ratio in fixed point (natural log times 65536) along
// an axis whose first bin is centred on `origin`.
int AutoWhiteBin(int32_t logRatio, int32_t origin);
// Natural log of 1..65535 times 65536, rounded; 0 for 0.
int32_t AutoWhiteLog(unsigned value);

}  // namespace kiv

#endif
