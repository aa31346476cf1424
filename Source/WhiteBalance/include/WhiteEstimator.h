// The white-balance estimate of a picture: its rows in, in order, and out
// the gains in linear light that neutralise the light it was taken in. No
// Lua, no bitmaps: 3-byte pixels in plain rows.
#ifndef KIV_WHITEESTIMATOR_H
#define KIV_WHITEESTIMATOR_H

#include <cstddef>
#include <memory>

#include "AutoWhiteModel.h"
#include "ChannelHistogram.h"
#include "GreyEdge.h"
#include "LinearCopy.h"
#include "RowPool.h"

namespace kiv {

enum WhiteMethod {
  WHITE_AUTO,
  WHITE_GREY_WORLD,
  WHITE_SHADES_OF_GREY,
  WHITE_GREY_EDGE,
  WHITE_WHITE_PATCH
};

// The script's name of a method, and the method of a name (false: none).
const char* WhiteMethodName(WhiteMethod method);
bool FindWhiteMethod(const char* name, WhiteMethod* method);

struct WhiteOptions {
  WhiteMethod method = WHITE_AUTO;
  double p = 6;            // shades of grey, grey edge: 1..20
  double sigma = 2;        // grey edge: 0..10 pixels
  double percentile = 99;  // white patch: 50..100
  PixelGuard guard = {true, 5, 250};
};

struct WhiteResult {
  double gains[3];
  double confidence;  // 0..1
};

class WhiteEstimator {
 public:
  // For a picture `width` pixels wide and `height` rows high, red, green
  // and blue at byte `offsets` of each 3-byte pixel. The rows of each band
  // are shared among the threads of `pool` when there is one (grey edge
  // takes them in order on the caller's thread). False when the working
  // memory cannot be had.
  // `auto` decodes the codes through `decode` (the sRGB curve's table when
  // null) and takes its block means into a working space through
  // `toWorking` when there is one (LinearCopy.h).
  bool Start(const WhiteOptions& options, unsigned width, unsigned height,
             const unsigned offsets[3], RowPool* pool = nullptr,
             const DecodeTables* decode = nullptr, const Matrix3* toWorking = nullptr);
  // The next `count` rows, `stride` bytes apart.
  void AddRows(const unsigned char* rows, unsigned count, std::size_t stride);
  // Once every row is in. Gains 1, 1, 1 and confidence 0 when nothing could
  // be measured.
  WhiteResult Finish();

 private:
  // Rows first .. first + count - 1 of the band at m_band into part `part`.
  static void AddPart(void* self, unsigned part, unsigned first, unsigned count);
  // The auto estimate from the merged copy; false when nothing was measured.
  bool EstimateAuto(double light[3], double* confidence) const;

  WhiteOptions m_options;
  unsigned m_width = 0;
  unsigned m_offsets[3] = {2, 1, 0};
  RowPool* m_pool = nullptr;
  // Part 0 is the caller's thread's; the others, one per further thread,
  // are merged into it at the end. Counts, so the merge is exact.
  std::unique_ptr<ChannelHistogram[]> m_histograms;
  std::unique_ptr<LinearCopyBuilder[]> m_copies;
  bool m_mixed = false;  // m_toWorking holds a matrix
  Matrix3 m_toWorking = {};
  unsigned m_parts = 1;
  GreyEdgeStats m_edges;
  const unsigned char* m_band = nullptr;
  unsigned m_bandRow = 0;  // the picture's row at m_band
  std::size_t m_stride = 0;
};

}  // namespace kiv

#endif
