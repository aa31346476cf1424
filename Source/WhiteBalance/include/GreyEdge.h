// The statistic of grey edge (first order): the Minkowski p-norm of the
// gradient magnitude of each channel of the picture in linear light,
// smoothed first by a Gaussian of scale sigma. Rows are taken one at a time
// in order and the sums made row after row, so the result is the same
// however the rows arrive in bands.
#ifndef KIV_GREYEDGE_H
#define KIV_GREYEDGE_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ChannelHistogram.h"

namespace kiv {

class GreyEdgeStats {
 public:
  GreyEdgeStats();
  GreyEdgeStats(const GreyEdgeStats&) = delete;
  GreyEdgeStats& operator=(const GreyEdgeStats&) = delete;

  // For a picture of `width` x `height` pixels. A pixel's gradient counts
  // only when no pixel that it was computed from lies outside `range` in
  // any channel. False when the working rows cannot be had.
  bool Start(unsigned width, unsigned height, double sigma, double p, CodeRange range);
  // The next row: `width` pixels of 3 bytes, red, green and blue at
  // `offsets`.
  void AddRow(const unsigned char* row, const unsigned offsets[3]);
  // Once every row is in: the light, (sum of magnitude^p / n)^(1/p) per
  // channel. False when no gradient counted.
  bool Light(double light[3]) const;

 private:
  void BlurRow(unsigned y);
  void GradientRow(unsigned y);
  unsigned Clamp(long y) const;
  float* Smoothed(unsigned y) {
    return m_smoothed.get() + std::size_t(y % m_radiusRows) * 3 * m_width;
  }
  float* Blurred(unsigned y) { return m_blurred.get() + std::size_t(y % 3) * 3 * m_width; }
  unsigned char* Guarded(unsigned y) {
    return m_guarded.get() + std::size_t(y % m_guardRows) * m_width;
  }

  unsigned m_width = 0, m_height = 0;
  unsigned m_radius = 0;      // of the Gaussian, ceil(3 sigma)
  unsigned m_radiusRows = 1;  // 2 radius + 1 rows smoothed across
  unsigned m_guardRows = 3;   // 2 radius + 3 rows a gradient depends on
  double m_p = 1;
  int m_integerHalfP = 0;  // p / 2 when p is even, for a product instead of pow
  CodeRange m_range = {0, 256};
  std::unique_ptr<float[]> m_kernel;
  std::unique_ptr<float[]> m_linear;           // one row, planar
  std::unique_ptr<float[]> m_smoothed;         // rows smoothed across, planar
  std::unique_ptr<float[]> m_blurred;          // three rows smoothed both ways
  std::unique_ptr<unsigned char[]> m_guarded;  // rows: a guarded pixel within reach
  std::unique_ptr<unsigned char[]> m_reach;    // one row: the guarded rows combined
  std::unique_ptr<std::uint32_t[]> m_prefix;   // one row: running count of guarded pixels
  unsigned m_rowsIn = 0, m_rowsBlurred = 0, m_rowsDone = 0;
  double m_sums[3] = {0, 0, 0};
  std::uint64_t m_counted = 0;
};

}  // namespace kiv

#endif
