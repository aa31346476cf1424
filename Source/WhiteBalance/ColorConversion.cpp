/*
 * Applies white-balance gains to 8-bit BGR pixels in linear light. The constructor raises the
 * gains to the given strength and folds them into whatever the colour space's kind needs: three
 * byte tables, one matrix with its curves, or plain factors for lcms2's floats. Convert then picks
 * the matching path and changes nothing in the object, so the threads of a pool can share one
 * conversion.
 */
#include "ColorConversion.h"

#include <lcms2.h>

#include <cmath>
#include <utility>

#include "GainTables.h"

namespace kiv {

namespace {

// Red, green and blue at bytes 2, 1 and 0 of a pixel.
const int kByteOf[3] = {2, 1, 0};

// Pixels the transform kind takes at a time, through floats on the stack.
const std::size_t kTransformRun = 256;

}  // namespace

ColorConversion::ColorConversion(std::shared_ptr<const ColorSpace> space, const double gains[3],
                                 const ConversionOptions& options)
    : m_space(std::move(space)), m_keepClipped(options.keepClipped), m_toSrgb(options.toSrgb) {
  const ColorSpace& s = *m_space;
  double factors[3];
  // A strength of 0 makes the factor 1 whatever the gain; a gain of 4 at strength 0.5 gives 2.
  for (int c = 0; c < 3; ++c) factors[c] = std::pow(gains[c], options.strength);
  for (int c = 0; c < 3; ++c) m_factors[c] = static_cast<float>(factors[c]);
  const unsigned char* srgb = SrgbEncodeTable();
  switch (s.m_kind) {
    case SPACE_SRGB:
      for (int c = 0; c < 3; ++c)
        MakeGainTable(gains[c], options.strength, options.keepClipped, m_tables[kByteOf[c]]);
      break;
    case SPACE_CURVES:
      for (int c = 0; c < 3; ++c) {
        const unsigned char* encode = m_toSrgb ? srgb : s.m_encode[c].get();
        unsigned char* table = m_tables[kByteOf[c]];
        // Decode, gain and encode collapse into one byte lookup, which works because no channel
        // here depends on another.
        for (int code = 0; code < 256; ++code)
          table[code] = encode[EncodeIndex(static_cast<float>(s.m_decode[c][code] * factors[c]))];
        if (options.keepClipped) table[255] = 255;
      }
      break;
    case SPACE_MATRIX: {
      m_perChannel = false;
      // out = fromWorking (or 1 for sRGB) * diag(factors) * toWorking.
      double scaled[3][3];
      // Row r yields working channel r, so scaling the whole row applies that channel's gain after
      // the profile's matrix.
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) scaled[r][c] = factors[r] * s.m_toWorking[r][c];
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
          double sum = 0;
          for (int k = 0; k < 3; ++k)
            sum += (m_toSrgb ? (r == k ? 1 : 0) : s.m_fromWorking[r][k]) * scaled[k][c];
          m_matrix.matrix[kByteOf[r]][kByteOf[c]] = static_cast<float>(sum);
        }
        // Rows and columns are stored by byte position, so the kernels need no channel order. The
        // tables belong to m_space, which this object keeps alive, or are static; the runs point
        // into this object itself.
        m_matrix.decode[kByteOf[r]] = s.m_decode16[r];
        m_matrix.encode[kByteOf[r]] = m_toSrgb ? srgb : s.m_encode[r].get();
        // A null tells the kernel that this curve has no run form.
        m_matrix.runs[kByteOf[r]] =
            MakeEncodeRuns(m_matrix.encode[kByteOf[r]], &m_runs[r]) ? &m_runs[r] : nullptr;
      }
      m_matrix.keepClipped = options.keepClipped;
      break;
    }
    case SPACE_TRANSFORM: m_perChannel = false; break;
  }
}

void ColorConversion::ConvertByTransform(const unsigned char* in, unsigned char* out,
                                         std::size_t pixels) const {
  const cmsHTRANSFORM toLinear = static_cast<cmsHTRANSFORM>(m_space->m_toLinear);
  const cmsHTRANSFORM fromLinear = static_cast<cmsHTRANSFORM>(m_space->m_fromLinear);
  const unsigned char* srgb = SrgbEncodeTable();
  float linear[3 * kTransformRun];
  unsigned char clipped[3 * kTransformRun];
  for (std::size_t done = 0; done < pixels; done += kTransformRun) {
    // 600 pixels go as runs of 256, 256 and 88.
    const std::size_t run = pixels - done < kTransformRun ? pixels - done : kTransformRun;
    const unsigned char* from = in + 3 * done;
    unsigned char* to = out + 3 * done;
    // Noted before anything is written: when `out` is `in`, the source bytes are gone by the time
    // the 255s are put back.
    for (std::size_t i = 0; i < 3 * run; ++i) clipped[i] = m_keepClipped && from[i] == 255;
    cmsDoTransform(toLinear, from, linear, static_cast<cmsUInt32Number>(run));
    // The floats are in red, green, blue order, as m_factors is, unlike the bytes.
    for (std::size_t i = 0; i < 3 * run; ++i) linear[i] *= m_factors[i % 3];
    if (m_toSrgb) {
      for (std::size_t i = 0; i < run; ++i)
        for (int c = 0; c < 3; ++c) to[3 * i + kByteOf[c]] = srgb[EncodeIndex(linear[3 * i + c])];
    } else {
      cmsDoTransform(fromLinear, linear, to, static_cast<cmsUInt32Number>(run));
    }
    for (std::size_t i = 0; i < 3 * run; ++i)
      if (clipped[i]) to[i] = 255;
  }
}

void ColorConversion::Convert(const unsigned char* in, unsigned char* out,
                              std::size_t pixels) const {
  if (m_perChannel) {
    const unsigned char* const tables[3] = {m_tables[0], m_tables[1], m_tables[2]};
    ApplyGainTables(tables, in, out, pixels);
  } else if (m_space->m_kind == SPACE_MATRIX) {
    ApplyMatrix(m_matrix, in, out, pixels);
  } else {
    ConvertByTransform(in, out, pixels);
  }
}

}  // namespace kiv
