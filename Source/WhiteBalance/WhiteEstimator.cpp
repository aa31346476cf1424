#include "WhiteEstimator.h"

#include <cstring>

#include "LightEstimates.h"

namespace kiv {

namespace {
const char* const kMethodNames[] = {"auto", "grey-world", "shades-of-grey", "grey-edge",
                                    "white-patch"};
}  // namespace

const char* WhiteMethodName(WhiteMethod method) { return kMethodNames[method]; }

bool FindWhiteMethod(const char* name, WhiteMethod* method) {
  for (int i = 0; i < 5; ++i) {
    if (std::strcmp(name, kMethodNames[i]) == 0) {
      *method = static_cast<WhiteMethod>(i);
      return true;
    }
  }
  return false;
}

bool WhiteEstimator::Start(const WhiteOptions& options, unsigned width, unsigned height,
                           const unsigned offsets[3]) {
  m_options = options;
  m_width = width;
  for (int c = 0; c < 3; ++c) m_offsets[c] = offsets[c];
  if (options.method != WHITE_GREY_EDGE) return true;
  return m_edges.Start(width, height, options.sigma, options.p, GuardRange(options.guard));
}

void WhiteEstimator::AddRows(const unsigned char* rows, unsigned count, std::size_t stride) {
  const CodeRange range = GuardRange(m_options.guard);
  for (unsigned y = 0; y < count; ++y) {
    const unsigned char* row = rows + y * stride;
    if (m_options.method == WHITE_AUTO) {
      m_auto.AddRow(row, static_cast<int>(m_width), 3, static_cast<int>(m_offsets[0]),
                    static_cast<int>(m_offsets[1]), static_cast<int>(m_offsets[2]),
                    m_options.guard);
      continue;
    }
    m_histogram.AddPixels(row, m_width, 3, m_offsets, range);
    if (m_options.method == WHITE_GREY_EDGE) m_edges.AddRow(row, m_offsets);
  }
}

WhiteResult WhiteEstimator::Finish() const {
  WhiteResult result = {{1, 1, 1}, 0};
  double light[3];
  double confidence = 0;
  bool measured = false;
  switch (m_options.method) {
    case WHITE_AUTO: measured = m_auto.Estimate(light, &confidence); break;
    case WHITE_GREY_WORLD: measured = MinkowskiLight(m_histogram, 1, light); break;
    case WHITE_SHADES_OF_GREY: measured = MinkowskiLight(m_histogram, m_options.p, light); break;
    case WHITE_GREY_EDGE: measured = m_edges.Light(light); break;
    case WHITE_WHITE_PATCH:
      measured = PercentileLight(m_histogram, m_options.percentile, light);
      break;
  }
  if (!measured || !NeutralGains(light, result.gains)) return result;
  if (m_options.method != WHITE_AUTO) confidence = HistogramConfidence(m_histogram, light);
  result.confidence = confidence < 0 ? 0 : confidence > 1 ? 1 : confidence;
  return result;
}

}  // namespace kiv
