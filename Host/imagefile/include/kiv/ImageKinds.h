// The image kinds the programs read and write, in one table: each kind's
// name, the file-name suffixes it is saved and found under, how its first
// bytes look, how its header gives its size without decoding, its reader and
// its writer. Whatever asks about kinds (loading, saving, kivbalance's photo
// search, output names and job count) asks here.
#ifndef KIV_IMAGEFILE_IMAGEKINDS_H
#define KIV_IMAGEFILE_IMAGEKINDS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <kiv/BitmapBuffer.h>
#include <kiv/ImageMetadata.h>

namespace kiv {

class ImageSource;
class HeaderBytes;
struct SaveOptions;

struct ImageKind {
  // As kivbalance's --format names it: "png", "jpg", "tif", "webp", "ppm",
  // "heic", "avif", "jxl".
  const char* m_name;
  // File-name endings, lower case, matched in any case; the first is the
  // one given to outputs. Null-ended.
  const char* m_suffixes[3];
  // Endings of files that are read as this kind but never written as such
  // (Netpbm grey); outputs get the first of m_suffixes. Null-ended.
  const char* m_readOnlySuffixes[3];
  // Whether a file that starts with these bytes is of this kind.
  bool (*m_sniff)(const unsigned char* data, std::size_t size);
  // Width and height from the header alone; false when it cannot be told.
  bool (*m_size)(const HeaderBytes& header, std::uint64_t* width, std::uint64_t* height);
  // Decodes the whole picture from `source`, at the file's start, into a
  // new format-3 bitmap; null and a message when it cannot.
  BitmapBuffer* (*m_read)(ImageSource& source, ImageMetadata* metadata, std::string* error);
  // Writes the rows of a non-empty format-3 bitmap, `stride` bytes apart,
  // as a whole file to `fd`, with `metadata` (nullable) where the kind keeps
  // it.
  bool (*m_write)(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
                  unsigned int stride, const ImageMetadata* metadata, const SaveOptions& options,
                  std::string* error);
  // The kind has no density of its own and keeps it in the EXIF block.
  bool m_densityInExif;
};

// The longest signature m_sniff looks at.
const std::size_t kImageSignatureBytes = 12;

// The kinds, in the order messages name them.
const ImageKind* ImageKindsBegin();
const ImageKind* ImageKindsEnd();

// The kind called `name` (m_name), or null.
const ImageKind* ImageKindNamed(const std::string& name);
// The kind that a file called `path` is saved as (m_suffixes), or null.
const ImageKind* ImageKindToSave(const char* path);
// The kind that a file called `path` is read as (m_suffixes and
// m_readOnlySuffixes), or null.
const ImageKind* ImageKindToRead(const char* path);
// The kind whose signature starts `data`, or null.
const ImageKind* ImageKindOfBytes(const unsigned char* data, std::size_t size);

// ".png, .jpg, .jpeg, .tif, .tiff, .webp, .ppm, .heic, .heif, .avif or
// .jxl": the suffixes files are saved under, for messages.
std::string SavedSuffixList();
// "png, jpg, tif, webp, ppm, heic, avif or jxl": the kinds' names, for
// messages.
std::string KindNameList();

}  // namespace kiv

#endif
