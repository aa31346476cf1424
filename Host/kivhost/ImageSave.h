// Saving format-3 bitmaps (bytes blue, green, red) as image files.
//
// Every function either succeeds completely or returns false with a
// lower-case message in *error.
#ifndef KIV_KIVHOST_IMAGESAVE_H
#define KIV_KIVHOST_IMAGESAVE_H

#include <string>

#include "BitmapBuffer.h"
#include "ImageMetadata.h"

namespace kiv {

// Writes a format-3 bitmap as PNG, JPEG or PPM, chosen by the extension of
// `path` (.png, .jpg/.jpeg, .ppm), with `metadata` where the format keeps it
// (null: none). The file appears complete or not at all.
bool SaveImageFile(const BitmapBuffer& bitmap, const char* path, const ImageMetadata* metadata,
                   std::string* error);

// Whether SaveImageFile knows the kind of file that `path` names.
bool IsImageFileName(const char* path);

}  // namespace kiv

#endif
