// The bitmaps decoders make, within the memory cap.
#include <new>

#include "ImageCodecs.h"

namespace kiv {

// Rounds up to a multiple of 4: 5 pixels take 15 bytes, and 18 with its low two bits cleared gives
// 16.
std::uint64_t RgbStride(std::uint64_t width) { return (width * 3 + 3) & ~std::uint64_t(3); }

BitmapBuffer* NewRgbBitmap(std::uint64_t width, std::uint64_t height, std::string* error) {
  if (!FitsMemoryCap(width, height, 0)) {
    *error = "image too large";
    return nullptr;
  }
  BitmapBuffer* bitmap = new (std::nothrow) BitmapBuffer(
      static_cast<unsigned int>(width), static_cast<unsigned int>(height),
      static_cast<unsigned int>(RgbStride(width)), IMAGE_FORMAT_RGB24, 0, 0, nullptr, true);
  if (bitmap == nullptr || !bitmap->IsValid()) {
    // Deleting null does nothing, so this serves both failures.
    delete bitmap;
    *error = "out of memory";
    return nullptr;
  }
  return bitmap;
}

bool FitsMemoryCap(std::uint64_t width, std::uint64_t height, std::uint64_t working) {
  // Bounding each operand first keeps the product within 64 bits and the subtraction from
  // wrapping.
  if (width > kMaxBitmapBytes || height > kMaxBitmapBytes || working > kMaxBitmapBytes) {
    return false;
  }
  return RgbStride(width) * height <= kMaxBitmapBytes - working;
}

}  // namespace kiv
