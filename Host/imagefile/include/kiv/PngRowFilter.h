// The PNG writer's choice of row filter, for rows of 8-bit RGB (three bytes
// a pixel): of the five filter types, the one whose filtered bytes, read as
// signed, have the smallest sum of absolute values; the lowest type on a
// tie. Every kernel here writes the same bytes as the plain one.
#ifndef KIV_IMAGEFILE_PNGROWFILTER_H
#define KIV_IMAGEFILE_PNGROWFILTER_H

#include <cstddef>
#include <cstdint>

namespace kiv {

// Filters `row` of `bytes` bytes against `previous` (all zeros for the first
// row) into out[0] (the filter type) and out[1..bytes]; returns the type.
typedef int (*PngRowFilterFn)(const unsigned char* row, const unsigned char* previous,
                              std::size_t bytes, unsigned char* out);

// The defining loop, a byte at a time.
int FilterPngRowPlain(const unsigned char* row, const unsigned char* previous, std::size_t bytes,
                      unsigned char* out);
#if KIV_SIMD_X86
// In x86/; they need kCpuSse2 and kCpuAvx2 (CpuFeatures.h).
int FilterPngRowSse2(const unsigned char* row, const unsigned char* previous, std::size_t bytes,
                     unsigned char* out);
int FilterPngRowAvx2(const unsigned char* row, const unsigned char* previous, std::size_t bytes,
                     unsigned char* out);
#endif

// The kernel for a CPU with `features`.
PngRowFilterFn PngRowFilterFor(std::uint32_t features);
// The kernel for this CPU, chosen once by CpuFeatures().
PngRowFilterFn ChosenPngRowFilter();

}  // namespace kiv

#endif
