// Binary PPM (P6) with a maxval of 255, one row at a time.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "FileWriter.h"
#include "ImageEncoders.h"

namespace kiv {

// Sends the header and then each row, reordered from blue-first to red-first in a one-row buffer,
// through a FileWriter on `fd`; on failure `error` holds the reason.
bool WritePpm(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
              unsigned int stride, std::string* error) {
  std::unique_ptr<unsigned char[]> line(
      new (std::nothrow) unsigned char[static_cast<std::size_t>(width) * 3]);
  if (!line) {
    *error = "out of memory";
    return false;
  }
  FileWriter writer(fd);
  // Two ten-digit numbers make 29 characters, so the header fits.
  char header[64];
  const int length = std::snprintf(header, sizeof header, "P6\n%u %u\n255\n", width, height);
  writer.Write(header, static_cast<std::size_t>(length));
  for (unsigned int y = 0; y < height && writer.Failure() == 0; ++y) {
    // Widened before multiplying, so that the offset cannot wrap at 32 bits.
    const unsigned char* in = rows + static_cast<std::size_t>(y) * stride;
    unsigned char* out = line.get();
    for (unsigned int x = 0; x < width; ++x, in += 3, out += 3) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
    }
    // Row padding is left out: width 5 with stride 16 writes 15 bytes.
    writer.Write(line.get(), static_cast<std::size_t>(width) * 3);
  }
  // The loop stops at a failure without returning; the result is decided here.
  if (!writer.Flush()) {
    *error = std::strerror(writer.Failure());
    return false;
  }
  return true;
}

}  // namespace kiv
