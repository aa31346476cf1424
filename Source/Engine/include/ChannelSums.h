// The channel sums of the colour estimation: for each of three byte channels
// of a run of pixels, one single-precision addition per pixel, in order.
// Every function here gives bit for bit the sums of the plain loop; the
// faster ones get there with integer arithmetic.
#ifndef KIV_CHANNELSUMS_H
#define KIV_CHANNELSUMS_H

#include <cstddef>
#include <cstdint>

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
#if KIV_SIMD_X86
// In x86/; both need kCpuAvx2 (CpuFeatures.h), the second kCpuFastPext too.
void SumChannelsAvx2(const unsigned char* first, std::size_t width, std::size_t rows,
                     std::size_t stride, unsigned bytesPerPixel, const unsigned positions[3],
                     float sums[3]);
void SumChannelsAvx2Pext(const unsigned char* first, std::size_t width, std::size_t rows,
                         std::size_t stride, unsigned bytesPerPixel, const unsigned positions[3],
                         float sums[3]);
#endif

// The kernel for a CPU with `features`.
SumChannelsFn SumChannelsFor(std::uint32_t features);
// The kernel for this CPU, chosen once by CpuFeatures().
SumChannelsFn ChosenSumChannels();

}  // namespace kiv

#endif
