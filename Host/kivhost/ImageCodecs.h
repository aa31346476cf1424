// What the decoders share: the size limit, the one way to make a bitmap for
// a decoded image, and the decoders of each file kind.
#ifndef KIV_KIVHOST_IMAGECODECS_H
#define KIV_KIVHOST_IMAGECODECS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "BitmapBuffer.h"

namespace kiv {

// Bitmaps larger than this in all (stride x height) are refused: the plug-in
// and the bitmap library count rows and bytes in 32 bits.
const std::uint64_t kMaxBitmapBytes = std::uint64_t(1) << 31;

// Bytes of a format-3 row of `width` pixels, padded to a multiple of 4.
std::uint64_t RgbStride(std::uint64_t width);

// A zero-filled format-3 bitmap, or null and "image too large" or
// "out of memory". Checked in 64-bit before anything is allocated.
BitmapBuffer* NewRgbBitmap(std::uint64_t width, std::uint64_t height, std::string* error);

BitmapBuffer* DecodePng(const unsigned char* data, std::size_t size, std::string* error);
BitmapBuffer* DecodeJpeg(const unsigned char* data, std::size_t size, std::string* error);
BitmapBuffer* DecodePpm(const unsigned char* data, std::size_t size, std::string* error);

}  // namespace kiv

#endif
