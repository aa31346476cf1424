/*
 * Computes by plain loops the row length, the clamped and saturated values, the grey-world
 * estimate and the corrected rows. EstimatePlain and ApplyPlain both ask LayoutOf where a format
 * keeps its channels, and neither changes or sums a pixel if the format is unknown. The estimate
 * passes its offsets through ClampOffset, the correction its bytes through AddSaturated. No state
 * is kept between calls.
 */
#include "ReferenceModel.h"

namespace kivref {

std::uint32_t RowBytes(std::uint32_t width, std::uint32_t bitsPerPixel, std::uint32_t alignment) {
  // The mask needs an alignment that is a power of two. Five pixels of 24 bits aligned to 4 give
  // 120 + 31 = 151, masked to 128 bits, so 16 bytes.
  const std::uint32_t mask = alignment * 8u - 1u;
  return ((width * bitsPerPixel + mask) & ~mask) >> 3;
}

int ClampOffset(std::int64_t offset) {
  return static_cast<int>(offset < -100 ? -100 : offset > 100 ? 100 : offset);
}

unsigned char AddSaturated(unsigned char byte, int offset) {
  const long value = static_cast<long>(byte) + offset;
  return static_cast<unsigned char>(value < 0 ? 0 : value > 255 ? 255 : value);
}

bool LayoutOf(int format, Layout* layout) {
  switch (format) {
    case 0: *layout = {4, 1, 2, 3}; return true;
    case 1: *layout = {4, 2, 1, 0}; return true;
    case 2: *layout = {4, 2, 3, 1}; return true;
    case 3:
    case 4: *layout = {3, 2, 1, 0}; return true;
    default: return false;
  }
}

Estimate EstimatePlain(const unsigned char* rows, std::size_t stride, int format, unsigned left,
                       unsigned top, unsigned right, unsigned bottom) {
  Estimate estimate = {false, 0, 0, 0, 0.0f};
  Layout layout;
  if (!LayoutOf(format, &layout) || right <= left || bottom <= top) return estimate;
  float sums[3] = {0.0f, 0.0f, 0.0f};
  for (unsigned y = top; y < bottom; ++y)
    for (unsigned x = left; x < right; ++x) {
      const unsigned char* pixel = rows + y * stride + std::size_t(x) * layout.bytesPerPixel;
      sums[0] += static_cast<float>(pixel[layout.red]);
      sums[1] += static_cast<float>(pixel[layout.green]);
      sums[2] += static_cast<float>(pixel[layout.blue]);
    }
  const float w = static_cast<float>(right - left);
  const float h = static_cast<float>(bottom - top);
  float means[3];
  // Two divisions can round differently from one by the area, so their order is part of the
  // result.
  for (int c = 0; c < 3; ++c) means[c] = (sums[c] / w) / h;
  estimate.mean = ((means[0] + means[1]) + means[2]) / 3.0f;
  estimate.red = ClampOffset(static_cast<int>((estimate.mean - means[0]) * 0.5f));
  estimate.green = ClampOffset(static_cast<int>((estimate.mean - means[1]) * 0.5f));
  estimate.blue = ClampOffset(static_cast<int>((estimate.mean - means[2]) * 0.5f));
  estimate.valid = true;
  return estimate;
}

void ApplyPlain(const unsigned char* in, unsigned char* out, std::size_t stride, unsigned rows,
                int format, const int offsets[3]) {
  Layout layout;
  const bool known = LayoutOf(format, &layout);
  // Copying everything first settles the padding and a format's fourth byte, and makes an unknown
  // format a plain copy.
  for (std::size_t i = 0; i < stride * rows; ++i) out[i] = in[i];
  if (!known) return;
  // Groups are counted by stride, not width: 20 bytes at 3 a pixel hold six groups, and two bytes
  // stay as copied.
  for (unsigned r = 0; r < rows; ++r)
    for (std::size_t x = 0; x + layout.bytesPerPixel <= stride; x += layout.bytesPerPixel) {
      const std::size_t at = r * stride + x;
      out[at + layout.red] = AddSaturated(in[at + layout.red], offsets[0]);
      out[at + layout.green] = AddSaturated(in[at + layout.green], offsets[1]);
      out[at + layout.blue] = AddSaturated(in[at + layout.blue], offsets[2]);
    }
}

}  // namespace kivref
