/*
 * Takes pixels through decode tables, a 3x3 matrix and encode tables, with everything indexed by
 * byte position. ApplyMatrix runs the kernel chosen on its first call. MakeEncodeRuns recasts an
 * encode table in a compact form that a kernel can use in place of the full table.
 */
#include "MatrixKernels.h"

#include "ColorSpace.h"
#include <kiv/CpuFeatures.h>

namespace kiv {

void ApplyMatrixScalar(const MatrixKernelData& data, const unsigned char* in, unsigned char* out,
                       std::size_t pixels) {
  const float(&m)[3][3] = data.matrix;
  for (std::size_t i = 0; i < pixels; ++i) {
    const unsigned char* p = in + 3 * i;
    unsigned char* q = out + 3 * i;
    const float a = static_cast<float>(data.decode[0][p[0]]) * kDecodeScale;
    const float b = static_cast<float>(data.decode[1][p[1]]) * kDecodeScale;
    const float c = static_cast<float>(data.decode[2][p[2]]) * kDecodeScale;
    // Held back until all three are done, because each result needs the whole source pixel and
    // `out` may be `in`.
    unsigned char result[3];
    for (int k = 0; k < 3; ++k) {
      const float value = m[k][0] * a + m[k][1] * b + m[k][2] * c;
      result[k] = data.encode[k][EncodeIndex(value)];
      if (data.keepClipped && p[k] == 255) result[k] = 255;
    }
    q[0] = result[0];
    q[1] = result[1];
    q[2] = result[2];
  }
}

// An entry is its run's start plus the number of steps at or before its offset. A run of 10s that
// turns to 12 at offset 20 stores start 10 and steps 20, 20. False, with `runs` partly filled,
// when a run falls or rises too often.
bool MakeEncodeRuns(const unsigned char* table, EncodeRuns* runs) {
  static_assert(kEncodeSteps == 256 * 64, "256 runs of 64 entries");
  for (int run = 0; run < 256; ++run) {
    const unsigned char* entries = table + 64 * run;
    runs->start[run] = entries[0];
    int steps = 0;
    for (int at = 1; at < 64; ++at) {
      if (entries[at] < entries[at - 1]) return false;
      for (int up = entries[at] - entries[at - 1]; up > 0; --up) {
        if (steps >= kEncodeRunSteps) return false;
        runs->steps[steps++][run] = static_cast<unsigned char>(at);
      }
    }
    // Offsets end at 63, so a filler of 64 is never counted.
    for (; steps < kEncodeRunSteps; ++steps) runs->steps[steps][run] = 64;
  }
  return true;
}

MatrixFn MatrixKernelFor(std::uint32_t features) {
  static const KernelPath<MatrixFn> kPaths[] = {
#if KIV_SIMD_X86
    {ApplyMatrixAvx512, kCpuAvx512},
#endif
    {ApplyMatrixScalar, 0}
  };
  return ChooseKernel(kPaths, features);
}

void ApplyMatrix(const MatrixKernelData& data, const unsigned char* in, unsigned char* out,
                 std::size_t pixels) {
  static const MatrixFn chosen = MatrixKernelFor(CpuFeatures());
  chosen(data, in, out, pixels);
}

}  // namespace kiv
