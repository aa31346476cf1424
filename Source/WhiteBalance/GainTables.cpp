/*
 * Builds and applies one 256-entry table per byte of a pixel. MakeGainTable does the costly curve
 * work once per code, so that the kernels only look bytes up. ApplyGainTables passes its rows to
 * the kernel chosen on its first call.
 */
#include "GainTables.h"

#include <cmath>
#include <cstdint>

#include "SrgbCurve.h"
#include <kiv/CpuFeatures.h>

namespace kiv {

// With gain 0.5 and strength 1, code 255 decodes to 1, is halved and encodes to 188, unless
// `keepClipped` holds it at 255.
void MakeGainTable(double gain, double strength, bool keepClipped, unsigned char table[256]) {
  const double factor = std::pow(gain, strength);
  const double* linear = SrgbLinearTable();
  for (int code = 0; code < 256; ++code) {
    double value = linear[code] * factor;
    // Gains above 1 push bright codes past full light; they saturate here, before the curve.
    value = value < 0 ? 0 : value > 1 ? 1 : value;
    const double encoded = std::floor(SrgbEncode(value) * 255 + 0.5);
    table[code] = static_cast<unsigned char>(encoded < 0 ? 0 : encoded > 255 ? 255 : encoded);
  }
  if (keepClipped) table[255] = 255;
}

void ApplyGainTablesScalar(const unsigned char* const tables[3], const unsigned char* in,
                           unsigned char* out, std::size_t pixels) {
  const unsigned char* t0 = tables[0];
  const unsigned char* t1 = tables[1];
  const unsigned char* t2 = tables[2];
  for (std::size_t i = 0; i < pixels; ++i) {
    const unsigned char* p = in + 3 * i;
    unsigned char* q = out + 3 * i;
    // All three read before any is written, so that `out` may be `in`.
    const unsigned char a = t0[p[0]], b = t1[p[1]], c = t2[p[2]];
    q[0] = a;
    q[1] = b;
    q[2] = c;
  }
}

GainTablesFn GainTablesFor(std::uint32_t features) {
  // The scalar entry asks for no CPU feature, so it fits where the others do not.
  static const KernelPath<GainTablesFn> kPaths[] = {
#if KIV_SIMD_X86
    {ApplyGainTablesAvx512, kCpuAvx512},
#endif
    {ApplyGainTablesScalar, 0}
  };
  return ChooseKernel(kPaths, features);
}

void ApplyGainTables(const unsigned char* const tables[3], const unsigned char* in,
                     unsigned char* out, std::size_t pixels) {
  static const GainTablesFn chosen = GainTablesFor(CpuFeatures());
  chosen(tables, in, out, pixels);
}

}  // namespace kiv
