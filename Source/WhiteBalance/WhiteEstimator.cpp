/*
 * Gathers statistics from a picture's rows and turns them into white-balance gains with a
 * confidence. Start must succeed first; AddRows then takes the bands from top to bottom, and
 * Finish merges the parts and estimates the light. With a pool, each part writes to its own
 * histogram or linear copy, so the rows need no locking. The auto method works from the copies,
 * the others from histograms, with grey-edge also feeding an edge accumulator.
 */
#include "WhiteEstimator.h"

#include <cstring>
#include <new>

#include "LightEstimates.h"

namespace kiv {

namespace {
// Indexed by WhiteMethod and searched by FindWhiteMethod, so the order must match the enum's
// values and the loop's 5 the number of names.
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
                           const unsigned offsets[3], RowPool* pool, const DecodeTables* decode,
                           const Matrix3* toWorking) {
  m_mixed = toWorking != nullptr;
  if (m_mixed) m_toWorking = *toWorking;
  m_options = options;
  m_width = width;
  for (int c = 0; c < 3; ++c) m_offsets[c] = offsets[c];
  const bool edges = options.method == WHITE_GREY_EDGE;
  // Grey-edge stays on one thread because its rows all go into the single m_edges.
  m_pool = pool != nullptr && pool->Threads() > 1 && !edges ? pool : nullptr;
  m_parts = m_pool != nullptr ? m_pool->Threads() : 1;
  m_histograms.reset(new (std::nothrow) ChannelHistogram[m_parts]);
  m_bandRow = 0;
  if (options.method == WHITE_AUTO) {
    m_copies.reset(new (std::nothrow) LinearCopyBuilder[m_parts]);
    if (!m_copies) return false;
    // Each builder gets the full picture size, since a part may be handed rows from anywhere in
    // it.
    for (unsigned part = 0; part < m_parts; ++part)
      if (!m_copies[part].Start(width, height, offsets,
                                decode != nullptr ? *decode : SrgbDecodeTables(), options.guard))
        return false;
  }
  if (!m_histograms) return false;
  return !edges ||
         m_edges.Start(width, height, options.sigma, options.p, GuardRange(options.guard));
}

// Handles rows first to first + count - 1 of the current band; self is the estimator passed to
// Run.
void WhiteEstimator::AddPart(void* self, unsigned part, unsigned first, unsigned count) {
  WhiteEstimator* estimator = static_cast<WhiteEstimator*>(self);
  const WhiteOptions& options = estimator->m_options;
  const CodeRange range = GuardRange(options.guard);
  const unsigned* offsets = estimator->m_offsets;
  for (unsigned y = first; y < first + count; ++y) {
    const unsigned char* row = estimator->m_band + y * estimator->m_stride;
    if (options.method == WHITE_AUTO) {
      // The copy needs the row's place in the picture: after a first band of 64 rows, row 3 of the
      // second is row 67.
      estimator->m_copies[part].AddRow(estimator->m_bandRow + y, row);
      continue;
    }
    // Grey-edge fills the histogram as well, because Finish derives its confidence from it.
    estimator->m_histograms[part].AddPixels(row, estimator->m_width, 3, offsets, range);
    if (options.method == WHITE_GREY_EDGE) estimator->m_edges.AddRow(row, offsets);
  }
}

void WhiteEstimator::AddRows(const unsigned char* rows, unsigned count, std::size_t stride) {
  m_band = rows;
  m_stride = stride;
  if (m_pool != nullptr) {
    m_pool->Run(count, AddPart, this);
  } else {
    AddPart(this, 0, 0, count);
  }
  // Advanced only after the band is done, as AddPart reads it for each row.
  m_bandRow += count;
}

bool WhiteEstimator::EstimateAuto(double light[3], double* confidence) const {
  // The copy and its statistics are a few kilobytes; without them, nothing
  // was measured.
  try {
    // On the heap because the bins alone take 3 x 1024 x 8 = 24576 bytes, much for a thread's
    // stack.
    const std::unique_ptr<AutoWhiteStats> stats(
        new AutoWhiteStats(m_copies[0].Finish(m_mixed ? &m_toWorking : nullptr)));
    return stats->Estimate(light, confidence);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

WhiteResult WhiteEstimator::Finish() {
  for (unsigned part = 1; part < m_parts; ++part) {
    m_histograms[0].Merge(m_histograms[part]);
    if (m_copies) m_copies[0].Merge(m_copies[part]);
  }
  // Part 0 now holds the sums, so a second Finish does not add the other parts again.
  m_parts = 1;
  const ChannelHistogram& histogram = m_histograms[0];
  // Neutral gains and zero confidence, the answer when no light could be measured.
  WhiteResult result = {{1, 1, 1}, 0};
  double light[3];
  double confidence = 0;
  bool measured = false;
  switch (m_options.method) {
    case WHITE_AUTO: measured = EstimateAuto(light, &confidence); break;
    // An exponent of 1 makes the Minkowski mean the plain average.
    case WHITE_GREY_WORLD: measured = MinkowskiLight(histogram, 1, light); break;
    case WHITE_SHADES_OF_GREY: measured = MinkowskiLight(histogram, m_options.p, light); break;
    case WHITE_GREY_EDGE: measured = m_edges.Light(light); break;
    case WHITE_WHITE_PATCH:
      measured = PercentileLight(histogram, m_options.percentile, light);
      break;
  }
  if (!measured || !NeutralGains(light, result.gains)) return result;
  // Auto has already set its own confidence; the other methods get theirs from the histogram and
  // the light found.
  if (m_options.method != WHITE_AUTO) confidence = HistogramConfidence(histogram, light);
  result.confidence = confidence < 0 ? 0 : confidence > 1 ? 1 : confidence;
  return result;
}

}  // namespace kiv
