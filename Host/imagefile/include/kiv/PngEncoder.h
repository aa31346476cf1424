// PNG files written by us rather than by libpng: libpng takes only pixels,
// while compressing strips of rows on several cores needs the compressed
// stream in our hands. Reading stays with libpng.
#ifndef KIV_IMAGEFILE_PNGENCODER_H
#define KIV_IMAGEFILE_PNGENCODER_H

#include <cstddef>
#include <string>

#include <kiv/ImageMetadata.h>

namespace kiv {

struct PngEncodeOptions {
  int m_level = 6;  // zlib level 0..9
  // 0: from the environment variable KIV_THREADS (a positive integer) when
  // set, else the CPU count; small pictures always use one stream.
  unsigned int m_threads = 0;
};

// How a picture was compressed, for tests and benchmarks.
struct PngEncodeReport {
  unsigned int m_threads = 1;
  std::size_t m_strips = 1;
  unsigned int m_stripRows = 0;  // 0: one stream
  // The most strips compressed or in work, not yet written, at one time.
  std::size_t m_mostStripsAhead = 0;
};

// Writes an 8-bit RGB PNG of the format-3 rows (bytes blue, green, red),
// `stride` bytes apart, to `fd` as it goes: signature, IHDR, then with
// `metadata` its pHYs (from m_density), iCCP, eXIf and iTXt
// "XML:com.adobe.xmp" for the fields that are set, IDAT and IEND. False
// with a message when the picture cannot be written or a write fails.
bool WritePng(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
              unsigned int stride, const ImageMetadata* metadata, const PngEncodeOptions& options,
              std::string* error, PngEncodeReport* report = nullptr);

}  // namespace kiv

#endif
