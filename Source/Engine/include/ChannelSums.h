// The channel sums of the colour estimation: for each of three byte channels
// of a run of pixels, one single-precision addition per pixel, in order.
// Every function here gives bit for bit the sums of the plain loop; the
// faster ones get there with integer arithmetic.
#ifndef KIV_CHANNELSUMS_H
#define KIV_CHANNELSUMS_H

#include <cstddef>

namespace kiv {

// Adds byte `positions[c]` of each pixel of `bytesPerPixel` bytes (3 or 4)
// to `sums[c]`, pixel after pixel through `rows` rows of `width` pixels,
// `stride` bytes apart, starting at `first`. The sums must hold whole
// numbers on entry, as sums of bytes do.
typedef void (*SumChannelsFn)(const unsigned char* first, std::size_t width, std::size_t rows,
                              std::size_t stride, unsigned bytesPerPixel,
                              const unsigned positions[3], float sums[3]);

// The defining loop: three float additions per pixel. The fallback where
// no faster kernel can run: an integer emulation without vectors is slower.
void SumChannelsPlain(const unsigned char* first, std::size_t width, std::size_t rows,
                      std::size_t stride, unsigned bytesPerPixel, const unsigned positions[3],
                      float sums[3]);
#if defined(__x86_64__)
// Need AVX2, POPCNT, BMI1, BMI2 and PCLMUL. This one keeps off PEXT, which
// is slow on some of those CPUs.
void SumChannelsAvx2(const unsigned char* first, std::size_t width, std::size_t rows,
                     std::size_t stride, unsigned bytesPerPixel, const unsigned positions[3],
                     float sums[3]);
void SumChannelsAvx2Pext(const unsigned char* first, std::size_t width, std::size_t rows,
                         std::size_t stride, unsigned bytesPerPixel, const unsigned positions[3],
                         float sums[3]);
#endif

// The kernels this CPU can run, fastest first; the array ends with null.
const SumChannelsFn* UsableSumChannels();
// The fastest kernel for this CPU, chosen once.
SumChannelsFn ChosenSumChannels();

}  // namespace kiv

#endif
