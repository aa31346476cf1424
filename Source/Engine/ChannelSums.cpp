// The defining loop of the channel sums and the choice of a kernel.
#include "ChannelSums.h"

#include <kiv/CpuFeatures.h>

namespace kiv {

// Adds onto the incoming sums instead of clearing them, so SumData can carry its totals from band
// to band. Pixel order matters: above 16777216 a float no longer holds every integer, so additions
// round and another order could give other sums.
void SumChannelsPlain(const unsigned char* first, std::size_t width, std::size_t rows,
                      std::size_t stride, unsigned bytesPerPixel, const unsigned positions[3],
                      float sums[3]) {
  float s0 = sums[0], s1 = sums[1], s2 = sums[2];
  const unsigned p0 = positions[0], p1 = positions[1], p2 = positions[2];
  for (std::size_t r = 0; r < rows; ++r) {
    const unsigned char* pixel = first + r * stride;
    for (std::size_t i = 0; i < width; ++i, pixel += bytesPerPixel) {
      s0 += static_cast<float>(pixel[p0]);
      s1 += static_cast<float>(pixel[p1]);
      s2 += static_cast<float>(pixel[p2]);
    }
  }
  sums[0] = s0;
  sums[1] = s1;
  sums[2] = s2;
}

// Entries run from the most demanding to the plain loop, which requires no CPU feature.
SumChannelsFn SumChannelsFor(std::uint32_t features) {
  static const KernelPath<SumChannelsFn> kPaths[] = {
#if KIV_SIMD_X86
    {SumChannelsAvx2Pext, kCpuAvx2 | kCpuFastPext},
    {SumChannelsAvx2, kCpuAvx2},
#endif
    {SumChannelsPlain, 0}
  };
  return ChooseKernel(kPaths, features);
}

SumChannelsFn ChosenSumChannels() {
  // Initialized on the first call only; later calls reuse the pointer.
  static const SumChannelsFn chosen = SumChannelsFor(CpuFeatures());
  return chosen;
}

}  // namespace kiv
