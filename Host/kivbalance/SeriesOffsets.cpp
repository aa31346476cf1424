/*
 * Averages whole-number offsets over a series of photos, either over a window around each one or
 * over the entire series. A photo without an estimate does not weigh on a mean, and gets a result
 * itself if its window holds an estimate.
 */
#include <cstdint>

#include <kiv/SeriesOffsets.h>

namespace kiv {

namespace {

// Halves go away from zero, alike for both signs: 7 over 2 gives (14 + 2) / 4 = 4, and -7 gives
// -4.
int RoundedMean(std::int64_t sum, std::int64_t count) {
  const std::int64_t magnitude = sum < 0 ? -sum : sum;
  const std::int64_t rounded = (2 * magnitude + count) / (2 * count);
  return static_cast<int>(sum < 0 ? -rounded : rounded);
}

}  // namespace

std::optional<Offsets> MeanOffsets(const std::vector<std::optional<Offsets>>& estimates,
                                   std::size_t first, std::size_t end) {
  std::array<std::int64_t, 3> sums = {0, 0, 0};
  std::int64_t count = 0;
  for (std::size_t i = first; i < end; ++i) {
    if (!estimates[i]) continue;
    for (int c = 0; c < 3; ++c) sums[c] += (*estimates[i])[c];
    ++count;
  }
  // Also keeps RoundedMean from dividing by zero.
  if (count == 0) return std::nullopt;
  return Offsets{RoundedMean(sums[0], count), RoundedMean(sums[1], count),
                 RoundedMean(sums[2], count)};
}

std::vector<std::optional<Offsets>> SeriesOffsets(
    const std::vector<std::optional<Offsets>>& estimates, std::size_t window) {
  const std::size_t size = estimates.size();
  if (window == 0) {
    return std::vector<std::optional<Offsets>>(size, MeanOffsets(estimates, 0, size));
  }
  const std::size_t half = (window - 1) / 2;
  std::vector<std::optional<Offsets>> result(size);
  for (std::size_t i = 0; i < size; ++i) {
    // The comparison comes before the subtraction because the unsigned i - half would wrap around.
    // With a window of 3 and 4 photos, photo 0 takes the range 0 to 2, end excluded.
    const std::size_t first = i < half ? 0 : i - half;
    const std::size_t end = i + half + 1 < size ? i + half + 1 : size;
    result[i] = MeanOffsets(estimates, first, end);
  }
  return result;
}

}  // namespace kiv
