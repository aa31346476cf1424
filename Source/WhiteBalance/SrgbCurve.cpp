/*
 * Converts between sRGB codes and linear light, straight near black and a power curve above, and
 * tabulates the 8-bit codes.
 */
#include "SrgbCurve.h"

#include <cmath>

namespace kiv {

double SrgbDecode(double code) {
  return code <= 0.04045 ? code / 12.92 : std::pow((code + 0.055) / 1.055, 2.4);
}

double SrgbEncode(double linear) {
  return linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

namespace {
struct LinearTable {
  double values[256];
  LinearTable() {
    for (int code = 0; code < 256; ++code) values[code] = SrgbDecode(code / 255.0);
  }
};
}  // namespace

const double* SrgbLinearTable() {
  // Built on the first call; threads arriving meanwhile wait for it.
  static const LinearTable table;
  return table.values;
}

}  // namespace kiv
