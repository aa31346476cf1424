// Image files for kivhost: PNG, JPEG and binary PPM to and from format-3
// bitmaps (bytes blue, green, red; rows padded to 4 bytes).
//
// Every function either succeeds completely or returns null/false with a
// lower-case message in *error; no partial bitmap ever comes back.
#ifndef KIV_KIVHOST_IMAGEFILE_H
#define KIV_KIVHOST_IMAGEFILE_H

#include <cstddef>
#include <string>

#include "BitmapBuffer.h"
#include "ImageMetadata.h"

namespace kiv {

// Decodes a whole file held in memory; the kind is told by its first bytes
// (PNG signature, JPEG start of image, "P6"). The caller owns the result.
BitmapBuffer* DecodeImage(const unsigned char* data, std::size_t size, std::string* error);

// Reads and decodes the file at `path`; fills *metadata (when not null)
// with what the file carries besides pixels. The caller owns the result.
BitmapBuffer* LoadImageFile(const char* path, ImageMetadata* metadata, std::string* error);

// Writes a format-3 bitmap as PNG, JPEG or PPM, chosen by the extension of
// `path` (.png, .jpg/.jpeg, .ppm), with `metadata` where the format keeps it
// (null: none). The file appears complete or not at all.
bool SaveImageFile(const BitmapBuffer& bitmap, const char* path, const ImageMetadata* metadata,
                   std::string* error);

// Whether SaveImageFile knows the kind of file that `path` names.
bool IsImageFileName(const char* path);

}  // namespace kiv

#endif
