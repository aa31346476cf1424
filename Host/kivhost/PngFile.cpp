// PNG through libpng's simplified interface, which reads and writes
// blue-green-red rows at any row stride and turns grey, palette and 16-bit
// images into 8-bit colour on the way in.
#include <png.h>

#include <cstring>
#include <memory>
#include <new>

#include "ImageCodecs.h"

namespace kiv {

namespace {

// Frees libpng's state on every way out.
class PngImage {
 public:
  PngImage() {
    std::memset(&m_image, 0, sizeof m_image);
    m_image.version = PNG_IMAGE_VERSION;
  }
  ~PngImage() { png_image_free(&m_image); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;
  png_image* Get() { return &m_image; }

 private:
  png_image m_image;
};

std::string PngError(const png_image& image) {
  // libpng's memory reader says so when the data ends early.
  if (std::strstr(image.message, "beyond end") != nullptr ||
      std::strstr(image.message, "Not enough") != nullptr) {
    return "truncated PNG data";
  }
  return std::string("corrupt PNG data (") + image.message + ")";
}

// Reads an image with alpha as blue-green-red-alpha and keeps the colour
// bytes, so that alpha is dropped instead of composited.
bool ReadDroppingAlpha(png_image* image, BitmapBuffer* bitmap, unsigned char* rows) {
  image->format = PNG_FORMAT_BGRA;
  std::unique_ptr<unsigned char[]> pixels(
      new (std::nothrow) unsigned char[static_cast<std::size_t>(image->width) * 4 * image->height]);
  if (!pixels) {
    std::strcpy(image->message, "out of memory");
    return false;
  }
  if (!png_image_finish_read(image, nullptr, pixels.get(),
                             static_cast<png_int_32>(image->width * 4), nullptr)) {
    return false;
  }
  const unsigned char* in = pixels.get();
  for (unsigned int y = 0; y < bitmap->Height(); ++y) {
    unsigned char* out = rows + static_cast<std::size_t>(y) * bitmap->Stride();
    for (unsigned int x = 0; x < bitmap->Width(); ++x, in += 4, out += 3) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
    }
  }
  return true;
}

}  // namespace

BitmapBuffer* DecodePng(const unsigned char* data, std::size_t size, std::string* error) {
  PngImage holder;
  png_image& image = *holder.Get();
  if (!png_image_begin_read_from_memory(&image, data, size)) {
    *error = PngError(image);
    return nullptr;
  }
  const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  if (alpha && static_cast<std::uint64_t>(image.width) * 4 * image.height > kMaxBitmapBytes) {
    *error = "image too large";
    return nullptr;
  }
  std::unique_ptr<BitmapBuffer> bitmap(NewRgbBitmap(image.width, image.height, error));
  if (!bitmap) return nullptr;
  unsigned char* rows = bitmap->Lock(0, bitmap->Height());
  bool ok;
  if (alpha) {
    ok = ReadDroppingAlpha(&image, bitmap.get(), rows);
  } else {
    image.format = PNG_FORMAT_BGR;
    ok = png_image_finish_read(&image, nullptr, rows, static_cast<png_int_32>(bitmap->Stride()),
                               nullptr) != 0;
  }
  bitmap->Unlock(rows);
  if (!ok) {
    *error = PngError(image);
    return nullptr;
  }
  return bitmap.release();
}

}  // namespace kiv
