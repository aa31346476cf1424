// The `auto` white-balance estimator, on a picture's small linear copy:
// integer histograms of the blocks' log-chromaticities and three classic
// lights, scored by learned filters whose coefficients are compiled in
// (AutoWhiteCoefficients.h, made by scripts/train-auto-white.py); then a
// rule that leaves alone what it is unsure of and what looks meant, and a
// confidence that predicts the error.
#ifndef KIV_AUTOWHITEMODEL_H
#define KIV_AUTOWHITEMODEL_H

#include <cstdint>

#include "LinearCopy.h"

namespace kiv {

// File values; a pixel with any channel <= low or >= high is left out when enabled.
struct PixelGuard {
  bool enabled;
  int low;
  int high;
};

// The histograms the estimate is made from, one per kind of sample; each is
// kAutoWhiteBins x kAutoWhiteBins bins of (log g/r, log g/b), wrapped.
enum AutoWhiteHistogram {
  kAutoWhiteBlocks,  // every block with a mean
  kAutoWhiteSteps,   // absolute differences of neighbouring blocks, across and down
  kAutoWhiteBright,  // blocks whose brightest channel reaches the bright code's light
  kAutoWhiteHistogramCount
};
// The classic lights of the copy the model also takes.
enum AutoWhiteLight {
  kAutoWhiteGreyWorld,
  kAutoWhiteShadesOfGrey,
  kAutoWhitePatch,
  kAutoWhiteLightCount
};
const int kAutoWhiteBinsLog2 = 5;
const int kAutoWhiteBins = 1 << kAutoWhiteBinsLog2;
const int kAutoWhiteCells = kAutoWhiteBins * kAutoWhiteBins;

class AutoWhiteStats {
 public:
  explicit AutoWhiteStats(const LinearCopy& copy);
  // The estimated light, linear RGB (any scale), and a confidence in 0..1.
  // Returns false when nothing was measured (then the caller uses gains 1,1,1, confidence 0).
  bool Estimate(double light[3], double* confidence) const;

  // What was gathered, for checking against the training script's twin.
  uint64_t Count(AutoWhiteHistogram histogram, int uBin, int vBin) const {
    return m_bins[histogram][uBin * kAutoWhiteBins + vBin];
  }
  const double* Light(AutoWhiteLight which) const { return m_lights[which]; }
  // The chromaticities' spread once their dependence on luminance is taken out.
  double TonedSpread() const { return m_toned; }
  // The log luminance of the median block (the lower of two middle ones).
  double Key() const { return m_key; }

 private:
  uint64_t m_bins[kAutoWhiteHistogramCount][kAutoWhiteCells];
  double m_lights[kAutoWhiteLightCount][3];
  double m_toned = 0;
  double m_key = 0;
  double m_kept = 0;  // share of the pixels the guard let through
  unsigned m_blocks = 0;
};

// The bin of a log-ratio in fixed point (natural log times 65536) along
// an axis whose first bin is centred on `origin`.
int AutoWhiteBin(int32_t logRatio, int32_t origin);
// Natural log of 1..65535 times 65536, rounded; 0 for 0.
int32_t AutoWhiteLog(unsigned value);

}  // namespace kiv

#endif
