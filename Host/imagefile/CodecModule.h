// The TIFF and WebP codecs as modules loaded on first use (CodecLoader.cpp):
// each module gives this table of its reader and writer, whose last setting
// is the TIFF deflate level or the WebP quality.
#ifndef KIV_IMAGEFILE_CODECMODULE_H
#define KIV_IMAGEFILE_CODECMODULE_H

#include <string>

#include "ImageSource.h"
#include <kiv/BitmapBuffer.h>
#include <kiv/ImageMetadata.h>

namespace kiv {

struct CodecFunctions {
  BitmapBuffer* (*m_decode)(ImageSource& source, ImageMetadata* metadata, std::string* error);
  bool (*m_write)(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
                  unsigned int stride, const ImageMetadata* metadata, int setting,
                  std::string* error);
};

}  // namespace kiv

// Each module's entry point, which returns its table.
#define KIV_CODEC_FUNCTIONS "kiv_codec_functions"

#endif
