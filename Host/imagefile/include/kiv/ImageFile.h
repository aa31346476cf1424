// Image files for kivhost: PNG, JPEG, binary PPM and PGM, TIFF and WebP read
// into format-3 bitmaps (bytes blue, green, red; rows padded to 4 bytes).
// Saving is in ImageSave.h.
//
// Every function either succeeds completely or returns null/false with a
// lower-case message in *error; no partial bitmap ever comes back.
#ifndef KIV_IMAGEFILE_IMAGEFILE_H
#define KIV_IMAGEFILE_IMAGEFILE_H

#include <cstddef>
#include <string>

#include <kiv/BitmapBuffer.h>
#include <kiv/ImageMetadata.h>

namespace kiv {

// Decodes a whole file held in memory; the kind is told by its first bytes
// (PNG signature, JPEG start of image, "P5" or "P6", TIFF byte order, RIFF
// WEBP). Fills *metadata (when not null) with what the file carries besides
// pixels. The caller owns the result.
BitmapBuffer* DecodeImage(const unsigned char* data, std::size_t size, ImageMetadata* metadata,
                          std::string* error);
BitmapBuffer* DecodeImage(const unsigned char* data, std::size_t size, std::string* error);

// Reads and decodes the regular file at `path` as DecodeImage does, reading
// only as much of it as the decoder asks for. The caller owns the result.
BitmapBuffer* LoadImageFile(const char* path, ImageMetadata* metadata, std::string* error);

}  // namespace kiv

#endif
