/*
 * Filters one PNG row with the type whose filtered bytes have the smallest sum of magnitudes,
 * through a vector kernel or the plain loop, picked once from the CPU's features.
 */
#include "PngRowFilterKernel.h"
#include <kiv/CpuFeatures.h>
#include <kiv/PngRowFilter.h>

namespace kiv {

int FilterPngRowPlain(const unsigned char* row, const unsigned char* previous, std::size_t bytes,
                      unsigned char* out) {
  std::uint64_t sums[kFilterTypes] = {0, 0, 0, 0, 0};
  AddSumsPlain(row, previous, 0, bytes, sums);
  // On equal sums the lower type wins, so an all-zero row gets 0.
  const int best = Smallest(sums);
  out[0] = static_cast<unsigned char>(best);
  WritePlain(best, row, previous, 0, bytes, out + 1);
  return best;
}

PngRowFilterFn PngRowFilterFor(std::uint32_t features) {
  static const KernelPath<PngRowFilterFn> kPaths[] = {
#if KIV_SIMD_X86
    {FilterPngRowAvx2, kCpuAvx2},
    {FilterPngRowSse2, kCpuSse2},
#endif
    {FilterPngRowPlain, 0}
  };
  return ChooseKernel(kPaths, features);
}

PngRowFilterFn ChosenPngRowFilter() {
  static const PngRowFilterFn chosen = PngRowFilterFor(CpuFeatures());
  return chosen;
}

}  // namespace kiv
