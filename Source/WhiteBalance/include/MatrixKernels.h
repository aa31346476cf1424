// 3-byte pixels through a 3x3 matrix in linear light: each byte decoded by
// a table of 256 floats, the matrix applied, each result encoded by a table
// of linear light in kEncodeSteps steps (ColorSpace.h).
#ifndef KIV_MATRIXKERNELS_H
#define KIV_MATRIXKERNELS_H

#include <cstddef>
#include <cstdint>

namespace kiv {

// A decode table's value times this is linear light.
const float kDecodeScale = 1.0f / 65535;

// An encode table (kEncodeSteps entries) as 256 runs of 64: the code each
// run starts with and the entries in it where the code steps up by one
// (64: no more steps), for kernels that read them by byte permutes.
const int kEncodeRunSteps = 4;
struct alignas(64) EncodeRuns {
  unsigned char start[256];
  unsigned char steps[kEncodeRunSteps][256];
};
// False when the table takes another form: a run that steps down, or up
// more than kEncodeRunSteps times.
bool MakeEncodeRuns(const unsigned char* table, EncodeRuns* runs);

struct MatrixKernelData {
  const std::uint16_t* decode[3];  // byte i of a pixel: 256 entries
  float matrix[3][3];              // output byte i from the linear light of input byte j
  const unsigned char* encode[3];  // byte i: kEncodeSteps + 3 entries
  const EncodeRuns* runs[3];       // the same as runs (null: none)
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
// 64 pixels a step by byte permutes, and gathers when a table has no runs
// (x86/); needs kCpuAvx512.
void ApplyMatrixAvx512(const MatrixKernelData& data, const unsigned char* in, unsigned char* out,
                       std::size_t pixels);
#endif
// The kernel ApplyMatrix runs where the CPU has `features`.
MatrixFn MatrixKernelFor(std::uint32_t features);

}  // namespace kiv

#endif
