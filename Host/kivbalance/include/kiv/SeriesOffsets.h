// The offsets of a series: means of the per-photo estimates, so that a shoot
// under one light, or a time-lapse, does not change colour from photo to
// photo.
#ifndef KIV_KIVBALANCE_SERIESOFFSETS_H
#define KIV_KIVBALANCE_SERIESOFFSETS_H

#include <array>
#include <optional>
#include <vector>

namespace kiv {

using Offsets = std::array<int, 3>;

// Channel by channel, rounded to nearest with halves away from zero;
// photos without an estimate are left out. Nothing when none has one.
std::optional<Offsets> MeanOffsets(const std::vector<std::optional<Offsets>>& estimates,
                                   std::size_t first, std::size_t end);

// Photo i gets the mean of photos i-h .. i+h (h = (window-1)/2), the window
// cut at both ends; a window of 0 means the whole sequence.
std::vector<std::optional<Offsets>> SeriesOffsets(
    const std::vector<std::optional<Offsets>>& estimates, std::size_t window);

}  // namespace kiv

#endif
