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
    const float a = data.decode[0][p[0]], b = data.decode[1][p[1]], c = data.decode[2][p[2]];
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
