// 3-byte pixels through a 3x3 matrix in linear light: each byte decoded by
// a table of 256 floats, the matrix applied, each result encoded by a table
// of linear light in kEncodeSteps steps (ColorSpace.h).
#ifndef KIV_MATRIXKERNELS_H
#define KIV_MATRIXKERNELS_H

#include <cstddef>
#include <cstdint>

namespace kiv {

struct MatrixKernelData {
  const float* decode[3];          // byte i of a pixel: 256 entries
  float matrix[3][3];              // output byte i from the linear light of input byte j
  const unsigned char* encode[3];  // byte i: kEncodeSteps + 4 entries
  bool keepClipped;                // an input byte at 255 gives 255
};

// `out` may be `in`, or must not overlap it. The path is chosen once, by
// CpuFeatures() (CpuFeatures.h).
void ApplyMatrix(const MatrixKernelData& data, const unsigned char* in, unsigned char* out,
                 std::size_t pixels);

// The kernels themselves, for comparing them: the same bytes from each.
typedef void (*MatrixFn)(const MatrixKernelData& data, const unsigned char* in, unsigned char* out,
                         std::size_t pixels);
void ApplyMatrixScalar(const MatrixKernelData& data, const unsigned char* in, unsigned char* out,
                       std::size_t pixels);
#if KIV_SIMD_X86
// 16 pixels a step by gathers (x86/); needs kCpuAvx512.
void ApplyMatrixAvx512(const MatrixKernelData& data, const unsigned char* in, unsigned char* out,
                       std::size_t pixels);
#endif
// The kernel ApplyMatrix runs where the CPU has `features`.
MatrixFn MatrixKernelFor(std::uint32_t features);

}  // namespace kiv

#endif
