#include "GainTables.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "SrgbCurve.h"

namespace kiv {

void MakeGainTable(double gain, double strength, bool keepClipped, unsigned char table[256]) {
  const double factor = std::pow(gain, strength);
  const double* linear = SrgbLinearTable();
  for (int code = 0; code < 256; ++code) {
    double value = linear[code] * factor;
    value = value < 0 ? 0 : value > 1 ? 1 : value;
    const double encoded = std::floor(SrgbEncode(value) * 255 + 0.5);
    table[code] = static_cast<unsigned char>(encoded < 0 ? 0 : encoded > 255 ? 255 : encoded);
  }
  if (keepClipped) table[255] = 255;
}

void ApplyGainTables(const unsigned char* const tables[3], const unsigned char* in,
                     unsigned char* out, std::size_t pixels) {
  const unsigned char* t0 = tables[0];
  const unsigned char* t1 = tables[1];
  const unsigned char* t2 = tables[2];
  std::size_t i = 0;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Eight pixels a step, read and written as three 64-bit words: fewer
  // memory operations than a byte at a time.
  for (; i + 8 <= pixels; i += 8) {
    std::uint64_t w[3];
    std::memcpy(w, in + 3 * i, sizeof w);
    std::uint64_t o[3] = {0, 0, 0};
    const unsigned char* const byPhase[3] = {t0, t1, t2};
    for (int b = 0; b < 24; ++b) {
      const unsigned code = static_cast<unsigned>(w[b / 8] >> (8 * (b % 8))) & 0xff;
      o[b / 8] |= std::uint64_t(byPhase[b % 3][code]) << (8 * (b % 8));
    }
    std::memcpy(out + 3 * i, o, sizeof o);
  }
#endif
  for (; i < pixels; ++i) {
    const unsigned char* p = in + 3 * i;
    unsigned char* q = out + 3 * i;
    const unsigned char a = t0[p[0]], b = t1[p[1]], c = t2[p[2]];
    q[0] = a;
    q[1] = b;
    q[2] = c;
  }
}

}  // namespace kiv
