// The corrections of a series: means of the per-photo estimates, so that a
// shoot under one light, or a time-lapse, does not change colour from photo
// to photo.
#ifndef KIV_KIVBALANCE_SERIESCORRECTIONS_H
#define KIV_KIVBALANCE_SERIESCORRECTIONS_H

#include <optional>
#include <vector>

#include <kiv/Correction.h>

namespace kiv {

// Channel by channel: of offsets the arithmetic mean rounded to nearest
// with halves away from zero, of gains the geometric mean kept to four
// decimals. Photos without an estimate are left out; nothing when none has
// one. The estimates are all of one kind.
std::optional<Correction> MeanCorrection(const std::vector<std::optional<Correction>>& estimates,
                                         std::size_t first, std::size_t end);

// Photo i gets the mean of photos i-h .. i+h (h = (window-1)/2), the window
// cut at both ends; a window of 0 means the whole sequence.
std::vector<std::optional<Correction>> SeriesCorrections(
    const std::vector<std::optional<Correction>>& estimates, std::size_t window);

}  // namespace kiv

#endif
