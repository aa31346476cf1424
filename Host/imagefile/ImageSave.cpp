/*
 * Saves a bitmap as an image file whose kind follows from the path. The bitmap and path are
 * checked first, then a private copy of the metadata is trimmed to what the kind can hold, and
 * only then are the rows locked and the file opened. The kind's own writer fills that file, and
 * Commit is the last step, reached only when the writer succeeds. Reasons for failure go to
 * `error`, while metadata left out is told in `warning` and does not stop the save.
 */
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "ImageEncoders.h"
#include "JpegMarkers.h"
#include <kiv/AtomicFile.h>
#include <kiv/ExifBlock.h>
#include <kiv/ImageKinds.h>
#include <kiv/ImageSave.h>
#include <kiv/Messages.h>

namespace kiv {

namespace {

// All rows of a bitmap, locked for reading while it lives.
class RowLock {
 public:
  // The lock may come back null. That is kept as it is, so the caller has to test Rows() before
  // use, and the destructor then has nothing to unlock.
  explicit RowLock(const BitmapBuffer& bitmap)
      : m_bitmap(bitmap), m_rows(bitmap.Lock(0, bitmap.Height())) {}
  ~RowLock() {
    if (m_rows != nullptr) m_bitmap.Unlock(m_rows);
  }
  // A copy would unlock the same rows a second time.
  RowLock(const RowLock&) = delete;
  RowLock& operator=(const RowLock&) = delete;
  const unsigned char* Rows() const { return m_rows; }

 private:
  // Held by reference, so the bitmap must outlive the lock.
  const BitmapBuffer& m_bitmap;
  const unsigned char* m_rows;
};

// "cannot save '<path>': <reason>" in `error`; false.
bool CannotSave(const char* path, const std::string& reason, std::string* error) {
  *error = Cannot("save", path, reason);
  return false;
}

// What a JPEG cannot hold is left out, and said so in *warning: a save
// never fails for its metadata. An EXIF block too large for its marker
// first loses its largest tags, so that its orientation and the rest of it
// stay where that is enough.
void FitJpeg(ImageMetadata* metadata, std::string* warning) {
  if (metadata->m_exif.size() > kMaxJpegExifBytes) {
    const std::string fitted = ExifForJpeg(metadata->m_exif);
    // When the cut block is empty or still too large, the original stays in place and the loop
    // below drops it whole.
    if (!fitted.empty() && fitted.size() <= kMaxJpegExifBytes) {
      *warning = "EXIF block of " + std::to_string(metadata->m_exif.size()) + " bytes cut to " +
                 std::to_string(fitted.size()) + ", its largest tags left out (a JPEG holds " +
                 std::to_string(kMaxJpegExifBytes) + " at most)";
      // Replaced only now, because the message above quotes the old size.
      metadata->m_exif = fitted;
    }
  }
  // Pointers to the caller's blocks, so that the loop can clear them in place.
  const struct {
    std::string* block;
    std::size_t most;
    const char* name;
  } blocks[] = {{&metadata->m_exif, kMaxJpegExifBytes, "EXIF block"},
                {&metadata->m_icc, kMaxJpegIccBytes, "ICC profile"}};
  for (const auto& block : blocks) {
    // A block of exactly the limit is kept: 65527 bytes of EXIF pass, 65528 do not.
    if (block.block->size() <= block.most) continue;
    // Both blocks can be too large in one save, and the EXIF cut above may already have left a
    // text.
    if (!warning->empty()) *warning += "; ";
    *warning += std::string(block.name) + " of " + std::to_string(block.block->size()) +
                " bytes left out (a JPEG holds " + std::to_string(block.most) + " at most)";
    block.block->clear();
  }
}

// A profile libjxl would write as data it cannot read back is left out.
void FitJxl(ImageMetadata* metadata, std::string* warning) {
  if (metadata->m_icc.empty() || JxlKeepsProfile(metadata->m_icc)) return;
  if (!warning->empty()) *warning += "; ";
  *warning += "ICC profile of " + std::to_string(metadata->m_icc.size()) +
              " bytes left out (libjxl cannot store it)";
  metadata->m_icc.clear();
}

bool Save(const BitmapBuffer& bitmap, const char* path, const ImageMetadata* metadata,
          const SaveOptions& options, std::string* warning, std::string* error) {
  switch (CheckSaveable(bitmap, path)) {
    case SaveRefusal::kNone: break;
    case SaveRefusal::kUnknownKind:
      return CannotSave(path, "unknown file kind (" + SavedSuffixList() + ")", error);
    case SaveRefusal::kNotRgb: return CannotSave(path, "only format 3 bitmaps can be saved", error);
    case SaveRefusal::kEmpty: return CannotSave(path, "empty bitmap", error);
    case SaveRefusal::kShortStride: return CannotSave(path, "stride smaller than row", error);
  }
  // Not null here: CheckSaveable has refused every path without a kind.
  const ImageKind& kind = *ImageKindToSave(path);
  // A copy, as the steps below change it and the caller's metadata is const.
  ImageMetadata kept;
  if (metadata != nullptr) {
    kept = *metadata;
    // Done before FitJpeg measures the block, so a block that is too large only because of its
    // thumbnail keeps its other tags.
    if (!kept.m_exif.empty()) kept.m_exif = ExifWithoutThumbnail(kept.m_exif);
    // WebP has no density of its own; its readers, ours too, look in the
    // EXIF block.
    if (kind.m_densityInExif && kept.m_density > 0) {
      kept.m_exif = ExifWithResolution(kept.m_exif, kept.m_density);
    }
    if (std::strcmp(kind.m_name, "jpg") == 0) FitJpeg(&kept, warning);
    if (std::strcmp(kind.m_name, "jxl") == 0) FitJxl(&kept, warning);
  }
  // Held to the end of the function, since the writer reads straight from these rows.
  RowLock lock(bitmap);
  if (lock.Rows() == nullptr) return CannotSave(path, "bitmap rows not available", error);
  AtomicFile file;
  file.ReplaceReadOnly(options.m_replaceReadOnly);
  if (!file.Open(path, error)) return false;
  std::string reason;
  // Absent metadata is passed on as null, not as an empty block, so the writer can tell the two
  // apart.
  if (!kind.m_write(file.Descriptor(), lock.Rows(), bitmap.Width(), bitmap.Height(),
                    bitmap.Stride(), metadata != nullptr ? &kept : nullptr, options, &reason)) {
    // Leaves without Commit.
    return CannotSave(path, reason, error);
  }
  return file.Commit(error, options.m_durable);
}

}  // namespace

// The bitmap is judged before the path, so an empty bitmap with an unknown suffix gives kEmpty.
// Save relies on kNone to mean that ImageKindToSave finds a kind.
SaveRefusal CheckSaveable(const BitmapBuffer& bitmap, const char* path) {
  if (bitmap.Format() != IMAGE_FORMAT_RGB24) return SaveRefusal::kNotRgb;
  if (bitmap.Width() == 0 || bitmap.Height() == 0) return SaveRefusal::kEmpty;
  // Widened before multiplying: in 32 bits a width of 1431655766 times 3 would wrap round to 2 and
  // pass for a short row.
  if (bitmap.Stride() < static_cast<std::uint64_t>(bitmap.Width()) * 3) {
    return SaveRefusal::kShortStride;
  }
  if (ImageKindToSave(path) == nullptr) return SaveRefusal::kUnknownKind;
  return SaveRefusal::kNone;
}

bool SaveImageFile(const BitmapBuffer& bitmap, const char* path, const ImageMetadata* metadata,
                   const SaveOptions& options, std::string* warning, std::string* error) {
  std::string ignored;
  // Gives the code below a string to write to, so that it need not test for null.
  if (warning == nullptr) warning = &ignored;
  // FitJpeg and FitJxl append to a text that is not empty, so one left from an earlier save would
  // end up in this one.
  warning->clear();
  try {
    return Save(bitmap, path, metadata, options, warning, error);
  } catch (const std::bad_alloc&) {
    // The exception has by now unwound Save, so the destructors of its row lock and file have run.
    return CannotSave(path, "out of memory", error);
  }
}

bool SaveImageFile(const BitmapBuffer& bitmap, const char* path, const ImageMetadata* metadata,
                   const SaveOptions& options, std::string* error) {
  return SaveImageFile(bitmap, path, metadata, options, nullptr, error);
}

bool SaveImageFile(const BitmapBuffer& bitmap, const char* path, const ImageMetadata* metadata,
                   std::string* error) {
  return SaveImageFile(bitmap, path, metadata, SaveOptions(), error);
}

}  // namespace kiv
