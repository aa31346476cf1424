#include <strings.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "ImageEncoders.h"
#include <kiv/AtomicFile.h>
#include <kiv/ExifBlock.h>
#include <kiv/ImageSave.h>
#include <kiv/PngEncoder.h>

namespace kiv {

namespace {

enum SaveKind { SAVE_UNKNOWN, SAVE_PNG, SAVE_JPEG, SAVE_TIFF, SAVE_WEBP, SAVE_PPM };

struct Extension {
  const char* m_suffix;
  SaveKind m_kind;
};
const Extension kExtensions[] = {
    {".png", SAVE_PNG},   {".jpg", SAVE_JPEG},  {".jpeg", SAVE_JPEG}, {".tif", SAVE_TIFF},
    {".tiff", SAVE_TIFF}, {".webp", SAVE_WEBP}, {".ppm", SAVE_PPM},
};

SaveKind KindOfPath(const char* path) {
  const std::size_t size = std::strlen(path);
  for (const Extension& extension : kExtensions) {
    const std::size_t length = std::strlen(extension.m_suffix);
    if (size >= length && strcasecmp(path + size - length, extension.m_suffix) == 0) {
      return extension.m_kind;
    }
  }
  return SAVE_UNKNOWN;
}

// All rows of a bitmap, locked for reading while it lives.
class RowLock {
 public:
  explicit RowLock(const BitmapBuffer& bitmap)
      : m_bitmap(bitmap), m_rows(bitmap.Lock(0, bitmap.Height())) {}
  ~RowLock() {
    if (m_rows != nullptr) m_bitmap.Unlock(m_rows);
  }
  RowLock(const RowLock&) = delete;
  RowLock& operator=(const RowLock&) = delete;
  const unsigned char* Rows() const { return m_rows; }

 private:
  const BitmapBuffer& m_bitmap;
  const unsigned char* m_rows;
};

// "cannot save '<path>': <reason>" in `error`; false.
bool CannotSave(const char* path, const std::string& reason, std::string* error) {
  *error = std::string("cannot save '") + path + "': " + reason;
  return false;
}

bool Encode(SaveKind kind, int fd, const BitmapBuffer& bitmap, const unsigned char* rows,
            const ImageMetadata* metadata, const SaveOptions& options, std::string* error) {
  const unsigned int width = bitmap.Width();
  const unsigned int height = bitmap.Height();
  const unsigned int stride = bitmap.Stride();
  switch (kind) {
    case SAVE_PNG: {
      PngEncodeOptions png;
      png.m_level = options.m_compression;
      return WritePng(fd, rows, width, height, stride, metadata, png, error);
    }
    case SAVE_JPEG: {
      JpegEncodeOptions jpeg;
      jpeg.m_quality = options.m_quality;
      jpeg.m_subsample420 = options.m_subsample420;
      return WriteJpeg(fd, rows, width, height, stride, metadata, jpeg, error);
    }
    case SAVE_TIFF:
      return WriteTiff(fd, rows, width, height, stride, metadata, options.m_compression, error);
    case SAVE_WEBP:
      return WriteWebp(fd, rows, width, height, stride, metadata, options.m_quality, error);
    default: return WritePpm(fd, rows, width, height, stride, error);
  }
}

bool Save(const BitmapBuffer& bitmap, const char* path, const ImageMetadata* metadata,
          const SaveOptions& options, std::string* error) {
  const SaveKind kind = KindOfPath(path);
  if (kind == SAVE_UNKNOWN) {
    return CannotSave(path, "unknown file kind (.png, .jpg, .jpeg, .tif, .tiff, .webp or .ppm)",
                      error);
  }
  if (bitmap.Format() != IMAGE_FORMAT_RGB24) {
    return CannotSave(path, "only format 3 bitmaps can be saved", error);
  }
  if (bitmap.Width() == 0 || bitmap.Height() == 0) return CannotSave(path, "empty bitmap", error);
  if (bitmap.Stride() < static_cast<std::uint64_t>(bitmap.Width()) * 3) {
    return CannotSave(path, "stride smaller than row", error);
  }
  ImageMetadata kept;
  if (metadata != nullptr) {
    kept = *metadata;
    if (!kept.m_exif.empty()) kept.m_exif = ExifWithoutThumbnail(kept.m_exif);
    // WebP has no density of its own; its readers, ours too, look in the
    // EXIF block.
    if (kind == SAVE_WEBP && kept.m_density > 0) {
      kept.m_exif = ExifWithResolution(kept.m_exif, kept.m_density);
    }
  }
  RowLock lock(bitmap);
  if (lock.Rows() == nullptr) return CannotSave(path, "bitmap rows not available", error);
  AtomicFile file;
  if (!file.Open(path, error)) return false;
  std::string reason;
  if (!Encode(kind, file.Descriptor(), bitmap, lock.Rows(), metadata != nullptr ? &kept : nullptr,
              options, &reason)) {
    return CannotSave(path, reason, error);
  }
  return file.Commit(error);
}

}  // namespace

bool IsImageFileName(const char* path) { return KindOfPath(path) != SAVE_UNKNOWN; }

bool SaveImageFile(const BitmapBuffer& bitmap, const char* path, const ImageMetadata* metadata,
                   const SaveOptions& options, std::string* error) {
  try {
    return Save(bitmap, path, metadata, options, error);
  } catch (const std::bad_alloc&) {
    return CannotSave(path, "out of memory", error);
  }
}

bool SaveImageFile(const BitmapBuffer& bitmap, const char* path, const ImageMetadata* metadata,
                   std::string* error) {
  return SaveImageFile(bitmap, path, metadata, SaveOptions(), error);
}

}  // namespace kiv
