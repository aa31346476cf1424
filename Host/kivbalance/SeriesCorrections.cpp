/*
 * Evens out the estimates of a series of photos. SeriesCorrections gives each photo the mean over
 * a window around it, or one mean over all, and MeanCorrection works out each mean from the
 * estimates that exist.
 */
#include <cmath>
#include <cstdint>

#include <kiv/SeriesCorrections.h>

namespace kiv {

namespace {

// Rounds halves away from zero, in integers: -5 over 2 gives (10 + 2) / 4 = 3, so -3. The count
// must be positive.
double RoundedMean(std::int64_t sum, std::int64_t count) {
  const std::int64_t magnitude = sum < 0 ? -sum : sum;
  const std::int64_t rounded = (2 * magnitude + count) / (2 * count);
  return static_cast<double>(sum < 0 ? -rounded : rounded);
}

}  // namespace

// Covers first up to but not including end. The estimates in a range must be of one kind, as the
// last one seen decides how the mean is formed.
std::optional<Correction> MeanCorrection(const std::vector<std::optional<Correction>>& estimates,
                                         std::size_t first, std::size_t end) {
  // Offsets are summed exactly; gains as logarithms, in photo order, so
  // that every run and shard gets the same bits.
  std::int64_t sums[3] = {0, 0, 0};
  double logs[3] = {0, 0, 0};
  std::int64_t count = 0;
  bool gains = false;
  for (std::size_t i = first; i < end; ++i) {
    if (!estimates[i]) continue;
    gains = estimates[i]->m_gains;
    for (int c = 0; c < 3; ++c) {
      if (gains) {
        logs[c] += std::log(estimates[i]->m_values[c]);
      } else {
        sums[c] += std::llround(estimates[i]->m_values[c]);
      }
    }
    ++count;
  }
  if (count == 0) return std::nullopt;
  Correction mean;
  mean.m_gains = gains;
  for (int c = 0; c < 3; ++c) {
    // Gains get their geometric mean, to four decimals: 0.5 and 2 average to 1.
    mean.m_values[c] =
        gains ? std::round(std::exp(logs[c] / count) * 10000) / 10000 : RoundedMean(sums[c], count);
  }
  return mean;
}

std::vector<std::optional<Correction>> SeriesCorrections(
    const std::vector<std::optional<Correction>>& estimates, std::size_t window) {
  const std::size_t size = estimates.size();
  if (window == 0) {
    return std::vector<std::optional<Correction>>(size, MeanCorrection(estimates, 0, size));
  }
  // A window of 5 reaches 2 photos to each side, and one of 4 only 1, so an even size acts as the
  // next smaller odd one. At the ends the window is cut short.
  const std::size_t half = (window - 1) / 2;
  std::vector<std::optional<Correction>> result(size);
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t first = i < half ? 0 : i - half;
    const std::size_t end = i + half + 1 < size ? i + half + 1 : size;
    result[i] = MeanCorrection(estimates, first, end);
  }
  return result;
}

}  // namespace kiv
