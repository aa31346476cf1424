/*
 * Rebuilds a PNG row by adding back to each filtered byte the prediction its filter made, modulo
 * 256. Unfilter picks a path on its first call and forwards every call to it.
 */
#include "PngUnfilter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <kiv/CpuFeatures.h>

namespace kiv {

namespace {

// Without branches: on photographs the choice is a coin toss.
inline int PaethPredictor(int a, int b, int c) {
  // With p = a + b - c, these are |p - a|, |p - b| and |p - c|. For a = 10, b = 20, c = 12 they
  // are 8, 2 and 6, so b is returned.
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  const int bOrC = pb <= pc ? b : c;
  return pa <= pb && pa <= pc ? a : bOrC;
}

}  // namespace

bool UnfilterPlain(unsigned int type, const unsigned char* filtered, const unsigned char* previous,
                   std::size_t bytes, std::size_t step, unsigned char* row) {
  switch (type) {
    case 0: std::memcpy(row, filtered, bytes); return true;
    case 1:
      std::memcpy(row, filtered, std::min(step, bytes));
      // Must run left to right: row[i - step] has to be restored already.
      for (std::size_t i = step; i < bytes; ++i)
        row[i] = static_cast<unsigned char>(filtered[i] + row[i - step]);
      return true;
    case 2:
      for (std::size_t i = 0; i < bytes; ++i)
        row[i] = static_cast<unsigned char>(filtered[i] + previous[i]);
      return true;
    case 3:
      for (std::size_t i = 0; i < step && i < bytes; ++i)
        row[i] = static_cast<unsigned char>(filtered[i] + (previous[i] >> 1));
      // The sum is an int, so its ninth bit survives the shift: 255 and 255 give 255.
      for (std::size_t i = step; i < bytes; ++i)
        row[i] = static_cast<unsigned char>(filtered[i] + ((row[i - step] + previous[i]) >> 1));
      return true;
    case 4:
      // With a and c both 0, Paeth always predicts the byte above, so no call is needed.
      for (std::size_t i = 0; i < step && i < bytes; ++i)
        row[i] = static_cast<unsigned char>(filtered[i] + previous[i]);
      for (std::size_t i = step; i < bytes; ++i)
        row[i] = static_cast<unsigned char>(
            filtered[i] + PaethPredictor(row[i - step], previous[i], previous[i - step]));
      return true;
    default: return false;
  }
}

UnfilterFn UnfilterFor(std::uint32_t features) {
  static const KernelPath<UnfilterFn> kPaths[] = {
#if KIV_SIMD_X86
    {UnfilterSse2, kCpuSse2},
#endif
    {UnfilterPlain, 0}
  };
  return ChooseKernel(kPaths, features);
}

bool Unfilter(unsigned int type, const unsigned char* filtered, const unsigned char* previous,
              std::size_t bytes, std::size_t step, unsigned char* row) {
  static const UnfilterFn chosen = UnfilterFor(CpuFeatures());
  return chosen(type, filtered, previous, bytes, step, row);
}

}  // namespace kiv
