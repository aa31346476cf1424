// What the colour engine computes, written the plain way from its documented
// rules, for tests and fuzzers to hold the engine and the commands against.
// It shares no code with the engine: a fault copied into both would hide.
#ifndef KIV_TESTS_REFERENCEMODEL_H
#define KIV_TESTS_REFERENCEMODEL_H

#include <cstddef>
#include <cstdint>

namespace kivref {

// Bytes per row: (width x bits per pixel, rounded up to the alignment x 8
// bits) / 8, all in unsigned 32-bit arithmetic, wrapping as it does.
std::uint32_t RowBytes(std::uint32_t width, std::uint32_t bitsPerPixel, std::uint32_t alignment);

// An offset as the engine keeps it: clamped to -100..100.
int ClampOffset(std::int64_t offset);

// byte + offset, saturated to 0..255.
unsigned char AddSaturated(unsigned char byte, int offset);

// Bytes per pixel and the byte positions of red, green and blue, for the
// engine's formats 0..4; false for any other.
struct Layout {
  unsigned bytesPerPixel;
  unsigned red, green, blue;
};
bool LayoutOf(int format, Layout* layout);

// The grey-world estimate over the pixels [left, right) x [top, bottom) of
// rows `stride` bytes apart: one single-precision sum per channel, added
// pixel after pixel, row after row; the means; their grey; each offset
// (grey - mean) x 0.5, truncated and clamped to -100..100. `valid` is false
// (and nothing else set) for an empty region or an unknown format.
struct Estimate {
  bool valid;
  int red, green, blue;
  float mean;
};
Estimate EstimatePlain(const unsigned char* rows, std::size_t stride, int format, unsigned left,
                       unsigned top, unsigned right, unsigned bottom);

// The offsets (red, green, blue) added to `rows` rows of `stride` bytes from
// `in` to `out`: every whole pixel of the row saturated, its other bytes and
// the bytes after the last whole pixel copied.
void ApplyPlain(const unsigned char* in, unsigned char* out, std::size_t stride, unsigned rows,
                int format, const int offsets[3]);

}  // namespace kivref

#endif
