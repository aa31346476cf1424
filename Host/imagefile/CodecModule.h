// The codecs built as modules loaded on first use (CodecLoader.cpp): the
// TIFF and WebP modules give a CodecFunctions table of their reader and
// writer, whose last setting is the TIFF deflate level or the WebP quality;
// the HEIF and JPEG XL modules a PhotoCodecFunctions table.
#ifndef KIV_IMAGEFILE_CODECMODULE_H
#define KIV_IMAGEFILE_CODECMODULE_H

#include <string>

#include "ImageEncoders.h"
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

struct PhotoCodecFunctions {
  BitmapBuffer* (*m_decode)(ImageSource& source, ImageMetadata* metadata, std::string* error);
  bool (*m_write)(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
                  unsigned int stride, const ImageMetadata* metadata,
                  const PhotoEncodeOptions& options, std::string* error);
  // Whether the writer keeps this profile (null: any).
  bool (*m_keepsProfile)(const std::string& icc);
};

}  // namespace kiv

// Each module's entry point, which returns its table.
#define KIV_CODEC_FUNCTIONS "kiv_codec_functions"

#endif
