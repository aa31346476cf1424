// Pixel densities as files state them, brought to whole pixels per inch.
#include <cmath>

#include "ImageCodecs.h"

namespace kiv {

namespace {

// Higher densities are not pictures' but nonsense, and would not fit an int.
const double kMaxPpi = 1e6;

}  // namespace

unsigned int RoundedPpi(double density, double inchesPerUnit) {
  if (!(inchesPerUnit > 0)) return 0;
  const double ppi = density / inchesPerUnit;
  if (!(ppi >= 0.5 && ppi < kMaxPpi)) return 0;
  return static_cast<unsigned int>(std::lround(ppi));
}

}  // namespace kiv
