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
  int m_quality = 92;           // JPEG, WebP, HEIC, AVIF and JPEG XL, 1..100
  bool m_lossless = false;      // JPEG XL and AVIF: the exact pixels
  bool m_subsample420 = false;  // JPEG chroma; else 4:4:4
  int m_compression = 6;        // PNG and TIFF zlib level, 0..9
  // PNG and JPEG encode strips on this many threads; 0: the environment
  // variable KIV_THREADS when it is a positive integer, else the CPU count.
  unsigned int m_threads = 0;
  // False: the file is still put in place whole, but not flushed to disk
  // first, for previews that a crash may lose (two fsyncs fewer a file).
  bool m_durable = true;
  // Saving over a read-only file replaces it; else it is refused.
  bool m_replaceReadOnly = false;
};

// Writes a format-3 bitmap as PNG, JPEG, TIFF, WebP, PPM, HEIC, AVIF or
// JPEG XL, chosen by the
// suffix of `path` (CheckSaveable), with `metadata` where the format
// keeps it (null: none); an EXIF thumbnail is left out. The file appears
// complete or not at all (AtomicFile). Metadata the format cannot hold (an
// EXIF block over one JPEG marker) is left out, never a reason to fail;
// *warning (when not null) says what was, empty when nothing.
bool SaveImageFile(const BitmapBuffer& bitmap, const char* path, const ImageMetadata* metadata,
                   const SaveOptions& options, std::string* warning, std::string* error);
bool SaveImageFile(const BitmapBuffer& bitmap, const char* path, const ImageMetadata* metadata,
                   const SaveOptions& options, std::string* error);
bool SaveImageFile(const BitmapBuffer& bitmap, const char* path, const ImageMetadata* metadata,
                   std::string* error);

// What SaveImageFile refuses before it touches any file, in this order: a
// bitmap not of format 3, an empty one, a stride shorter than a row, a path
// whose suffix names no kind it writes (ImageKinds.h).
enum class SaveRefusal { kNone, kNotRgb, kEmpty, kShortStride, kUnknownKind };
SaveRefusal CheckSaveable(const BitmapBuffer& bitmap, const char* path);

}  // namespace kiv

#endif
