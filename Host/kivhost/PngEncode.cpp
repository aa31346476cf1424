// PNG through libpng's simplified interface, which writes blue-green-red
// rows at any row stride.
#include <png.h>

#include <cstring>

#include "ImageEncoders.h"

namespace kiv {

namespace {

// Frees libpng's state on every way out.
class PngImage {
 public:
  // libpng expects a cleared structure with the version set before its first call.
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

}  // namespace

bool EncodePng(const unsigned char* rows, unsigned int width, unsigned int height,
               unsigned int stride, std::vector<unsigned char>* file, std::string* error) {
  PngImage holder;
  png_image& image = *holder.Get();
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_BGR;
  png_alloc_size_t size = 0;
  const png_int_32 rowStride = static_cast<png_int_32>(stride);
  // This macro takes the image itself, not its address. It runs the compression without storing
  // anything, just to learn the size, so that the buffer can be allocated before the real write.
  if (!png_image_write_get_memory_size(image, size, 0, rows, rowStride, nullptr)) {
    *error = image.message;
    return false;
  }
  file->resize(size);
  if (!png_image_write_to_memory(&image, file->data(), &size, 0, rows, rowStride, nullptr)) {
    *error = image.message;
    return false;
  }
  // `size` now holds the number of bytes really written, so any excess is cut off.
  file->resize(size);
  return true;
}

}  // namespace kiv
