// One call's conversion of 3-byte pixels (bytes blue, green, red): decoded
// from the file's space into the working space, multiplied there by the
// gains, and encoded back in the file's space (or in sRGB, for a copy to be
// shown without its profile).
#ifndef KIV_COLORCONVERSION_H
#define KIV_COLORCONVERSION_H

#include <cstddef>
#include <memory>

#include "ColorSpace.h"
#include "MatrixKernels.h"

namespace kiv {

struct ConversionOptions {
  double strength = 1;      // the gains applied are gain^strength
  bool keepClipped = true;  // a sample at 255 stays 255
  bool toSrgb = false;      // encoded in sRGB instead of the file's space
};

class ColorConversion {
 public:
  // `gains` of red, green and blue in the working space.
  ColorConversion(std::shared_ptr<const ColorSpace> space, const double gains[3],
                  const ConversionOptions& options);

  // One table lookup a sample (no matrix, no lcms2 transform).
  bool PerChannel() const { return m_perChannel; }
  // Converts `pixels` pixels; `out` may be `in`, or must not overlap it.
  // May run on several threads at once.
  void Convert(const unsigned char* in, unsigned char* out, std::size_t pixels) const;

 private:
  void ConvertByTransform(const unsigned char* in, unsigned char* out, std::size_t pixels) const;

  std::shared_ptr<const ColorSpace> m_space;
  bool m_perChannel = true;
  bool m_keepClipped = true;
  bool m_toSrgb = false;
  // Per channel: a table for each byte of a pixel.
  unsigned char m_tables[3][256];
  // By matrix: the decode tables and encode tables of each byte of a pixel,
  // and the matrix from the bytes' linear light to the output's.
  float m_factors[3] = {1, 1, 1};  // red, green, blue (the transform's)
  MatrixKernelData m_matrix;
  EncodeRuns m_runs[3];
};

}  // namespace kiv

#endif
