// The colour of the light as the classic statistics of colour constancy see
// it, from the histogram of the counted pixels, in linear light; and the
// gains that neutralise a light.
#ifndef KIV_LIGHTESTIMATES_H
#define KIV_LIGHTESTIMATES_H

#include "ChannelHistogram.h"

namespace kiv {

// The Minkowski p-mean of each channel, (sum of linear^p / n)^(1/p): grey
// world for p = 1, shades of grey above. False when nothing was counted.
bool MinkowskiLight(const ChannelHistogram& histogram, double p, double light[3]);

// The linear value at `percentile` (50..100) of each channel, by nearest
// rank: white patch; 100 is the brightest value counted.
bool PercentileLight(const ChannelHistogram& histogram, double percentile, double light[3]);

// Gains that make `light` a grey of the same Rec. 709 luminance:
// gain = Y / light for each channel. False (and gains 1, 1, 1) when a
// channel of the light is not positive or not finite: nothing to neutralise.
bool NeutralGains(const double light[3], double gains[3]);

// The angle between two lights, in degrees.
double LightAngle(const double a[3], const double b[3]);

// How far the picture departs from what the statistics assume: the share
// of its pixels that were counted, times the agreement of `light` with the
// two lights that bracket the Minkowski family (grey world and the 99th
// percentile): 1 when they coincide, falling linearly to 0 when the larger
// angle between `light` and either reaches kDisagreementDegrees.
const double kDisagreementDegrees = 20;
double HistogramConfidence(const ChannelHistogram& histogram, const double light[3]);

}  // namespace kiv

#endif
