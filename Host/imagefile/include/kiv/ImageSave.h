// Saving format-3 bitmaps (bytes blue, green, red) as image files.
//
// Every function either succeeds completely or returns false with a
// lower-case message in *error.
#ifndef KIV_IMAGEFILE_IMAGESAVE_H
#define KIV_IMAGEFILE_IMAGESAVE_H

#include <string>

#include <kiv/BitmapBuffer.h>
#include <kiv/ImageMetadata.h>

namespace kiv {

struct SaveOptions {
  int m_quality = 92;           // JPEG and WebP, 1..100
  bool m_subsample420 = false;  // JPEG chroma; else 4:4:4
  int m_compression = 6;        // PNG and TIFF zlib level, 0..9
};

// Writes a format-3 bitmap as PNG, JPEG, TIFF, WebP or PPM, chosen by the
// extension of `path` (IsImageFileName), with `metadata` where the format
// keeps it (null: none); an EXIF thumbnail is left out. The file appears
// complete or not at all (AtomicFile).
bool SaveImageFile(const BitmapBuffer& bitmap, const char* path, const ImageMetadata* metadata,
                   const SaveOptions& options, std::string* error);
bool SaveImageFile(const BitmapBuffer& bitmap, const char* path, const ImageMetadata* metadata,
                   std::string* error);

// Whether SaveImageFile knows the kind of file that `path` names: .png,
// .jpg, .jpeg, .tif, .tiff, .webp or .ppm, in any case.
bool IsImageFileName(const char* path);

}  // namespace kiv

#endif
