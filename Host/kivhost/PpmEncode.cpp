// Binary PPM (P6) with a maxval of 255.
#include <cstdio>

#include "ImageEncoders.h"

namespace kiv {

bool EncodePpm(const unsigned char* rows, unsigned int width, unsigned int height,
               unsigned int stride, std::vector<unsigned char>* file, std::string*) {
  // Two 10-digit numbers make a header of 29 characters, so 64 is ample.
  char header[64];
  const int length = std::snprintf(header, sizeof header, "P6\n%u %u\n255\n", width, height);
  file->assign(header, header + length);
  // A 2 x 2 image has an 11-byte header and 12 bytes of pixels, 23 in all.
  file->resize(file->size() + static_cast<std::size_t>(width) * 3 * height);
  unsigned char* out = file->data() + length;
  // Input rows start `stride` bytes apart, while output rows follow each other without padding.
  for (unsigned int y = 0; y < height; ++y) {
    const unsigned char* in = rows + static_cast<std::size_t>(y) * stride;
    for (unsigned int x = 0; x < width; ++x, in += 3, out += 3) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
    }
  }
  return true;
}

}  // namespace kiv
