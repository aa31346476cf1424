/*
 * Holds the table of image kinds and the lookups over it, by name, by path suffix and by first
 * bytes. Each row ties a kind's suffixes to the functions that recognise, measure, read and save
 * it, so callers go through the row and need not know the formats. The Save functions give the
 * encoders one common signature, handing on the options that each encoder takes. The lookups
 * return pointers into the table, or null when no row matches.
 */
#include <strings.h>

#include <cstring>

#include "HeaderBytes.h"
#include "ImageCodecs.h"
#include "ImageEncoders.h"
#include "OrderedStrips.h"
#include <kiv/ImageKinds.h>
#include <kiv/ImageSave.h>
#include <kiv/PngEncoder.h>

namespace kiv {

namespace {

// The length is passed because some prefixes contain zero bytes, where strlen would stop: "MM\0*"
// would count as 2. The size is compared first, so short data is refused without reading past its
// end.
bool StartsWith(const unsigned char* data, std::size_t size, const char* prefix,
                std::size_t length) {
  return size >= length && std::memcmp(data, prefix, length) == 0;
}

bool IsPng(const unsigned char* data, std::size_t size) {
  return StartsWith(data, size, "\x89PNG\r\n\x1a\n", 8);
}

bool IsJpeg(const unsigned char* data, std::size_t size) {
  // The start-of-image marker and the 0xff that opens the next marker.
  return StartsWith(data, size, "\xff\xd8\xff", 3);
}

// Binary PPM and PGM.
bool IsNetpbm(const unsigned char* data, std::size_t size) {
  // P5 is grey and P6 colour; the text variants P1 to P3 and the bitmap P4 are not matched.
  return size >= 2 && data[0] == 'P' && (data[1] == '5' || data[1] == '6');
}

// Classic TIFF (42) and BigTIFF (43), either byte order.
bool IsTiff(const unsigned char* data, std::size_t size) {
  return StartsWith(data, size, "II*\0", 4) || StartsWith(data, size, "MM\0*", 4) ||
         StartsWith(data, size, "II+\0", 4) || StartsWith(data, size, "MM\0+", 4);
}

bool IsWebp(const unsigned char* data, std::size_t size) {
  // Bytes 4 to 7 hold the RIFF size, which differs from file to file and is left out of the
  // comparison.
  return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

// The major brand of an ISO base media file (its first box, ftyp).
bool HasBrand(const unsigned char* data, std::size_t size, const char* const* brands) {
  // Bytes 0 to 3 are the box size, 4 to 7 its type and 8 to 11 the major brand, hence the 12 bytes
  // needed. The compatible brands that follow are not looked at. `brands` must end with a null
  // pointer.
  if (size < 12 || std::memcmp(data + 4, "ftyp", 4) != 0) return false;
  for (; *brands != nullptr; ++brands) {
    if (std::memcmp(data + 8, *brands, 4) == 0) return true;
  }
  return false;
}

// HEVC pictures and collections, and HEIF files of any codec (mif1, msf1),
// which libheif tells apart.
bool IsHeic(const unsigned char* data, std::size_t size) {
  // An AV1 picture whose major brand is mif1 is taken as "heic" too; it still decodes, because
  // both rows of the table use DecodeHeif.
  static const char* const brands[] = {"heic", "heix", "heim", "heis", "hevc",
                                       "hevx", "mif1", "msf1", nullptr};
  return HasBrand(data, size, brands);
}

bool IsAvif(const unsigned char* data, std::size_t size) {
  static const char* const brands[] = {"avif", "avis", nullptr};
  return HasBrand(data, size, brands);
}

// The bare codestream and the container's signature box.
bool IsJxl(const unsigned char* data, std::size_t size) {
  // The second signature is a whole box of 12 bytes, which begins with its own size, 0x0c.
  return StartsWith(data, size, "\xff\x0a", 2) ||
         StartsWith(data, size, "\0\0\0\x0cJXL \r\n\x87\n", 12);
}

// The quality has no meaning for PNG and is not handed on; m_compression becomes the deflate
// level.
bool SavePng(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
             unsigned int stride, const ImageMetadata* metadata, const SaveOptions& options,
             std::string* error) {
  PngEncodeOptions png;
  png.m_level = options.m_compression;
  png.m_threads = options.m_threads;
  return WritePng(fd, rows, width, height, stride, metadata, png, error);
}

// The thread count goes on as it is, since JpegEncodeOptions gives 0 a meaning of its own.
bool SaveJpeg(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
              unsigned int stride, const ImageMetadata* metadata, const SaveOptions& options,
              std::string* error) {
  JpegEncodeOptions jpeg;
  jpeg.m_quality = options.m_quality;
  jpeg.m_subsample420 = options.m_subsample420;
  jpeg.m_threads = options.m_threads;
  return WriteJpeg(fd, rows, width, height, stride, metadata, jpeg, error);
}

bool SaveTiff(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
              unsigned int stride, const ImageMetadata* metadata, const SaveOptions& options,
              std::string* error) {
  return WriteTiff(fd, rows, width, height, stride, metadata, options.m_compression, error);
}

bool SaveWebp(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
              unsigned int stride, const ImageMetadata* metadata, const SaveOptions& options,
              std::string* error) {
  return WriteWebp(fd, rows, width, height, stride, metadata, options.m_quality, error);
}

// Unlike JpegEncodeOptions, PhotoEncodeOptions expects a thread count already settled by
// EncoderThreads, so that is done here for HEIC, AVIF and JPEG XL.
PhotoEncodeOptions PhotoOptions(const SaveOptions& options, PhotoEncodeOptions::Codec codec) {
  PhotoEncodeOptions photo;
  photo.m_codec = codec;
  photo.m_quality = options.m_quality;
  photo.m_lossless = options.m_lossless;
  photo.m_threads = EncoderThreads(options.m_threads);
  return photo;
}

// m_lossless is handed on even though WriteHeif refuses it for HEVC, so the user gets that message
// rather than a lossy file.
bool SaveHeic(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
              unsigned int stride, const ImageMetadata* metadata, const SaveOptions& options,
              std::string* error) {
  return WriteHeif(fd, rows, width, height, stride, metadata,
                   PhotoOptions(options, PhotoEncodeOptions::kHevc), error);
}

bool SaveAvif(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
              unsigned int stride, const ImageMetadata* metadata, const SaveOptions& options,
              std::string* error) {
  return WriteHeif(fd, rows, width, height, stride, metadata,
                   PhotoOptions(options, PhotoEncodeOptions::kAv1), error);
}

bool SaveJxl(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
             unsigned int stride, const ImageMetadata* metadata, const SaveOptions& options,
             std::string* error) {
  return WriteJxl(fd, rows, width, height, stride, metadata,
                  PhotoOptions(options, PhotoEncodeOptions::kJpegXl), error);
}

// Metadata and options are unnamed because the format keeps no metadata and the encoder takes no
// settings.
bool SavePpm(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
             unsigned int stride, const ImageMetadata*, const SaveOptions&, std::string* error) {
  return WritePpm(fd, rows, width, height, stride, error);
}

// Lookups take the first row that matches. No two rows share a suffix or a signature now; a new
// row that overlaps another would make the order matter. The first list of suffixes serves both
// reading and saving, the second reading alone, so a .pgm file can be loaded but not chosen as a
// target.
const ImageKind kKinds[] = {
    {"png", {".png"}, {}, IsPng, PngSize, DecodePng, SavePng, false},
    {"jpg", {".jpg", ".jpeg"}, {}, IsJpeg, JpegSize, DecodeJpeg, SaveJpeg, false},
    {"tif", {".tif", ".tiff"}, {}, IsTiff, TiffSize, DecodeTiff, SaveTiff, false},
    {"webp", {".webp"}, {}, IsWebp, WebpSize, DecodeWebp, SaveWebp, true},
    {"ppm", {".ppm"}, {".pgm", ".pnm"}, IsNetpbm, NetpbmSize, DecodePpm, SavePpm, false},
    {"heic", {".heic", ".heif"}, {}, IsHeic, HeifSize, DecodeHeif, SaveHeic, true},
    {"avif", {".avif"}, {}, IsAvif, HeifSize, DecodeHeif, SaveAvif, true},
    {"jxl", {".jxl"}, {}, IsJxl, JxlSize, DecodeJxl, SaveJxl, true},
};

bool EndsWithAny(const char* path, const char* const* suffixes) {
  const std::size_t size = std::strlen(path);
  for (; *suffixes != nullptr; ++suffixes) {
    const std::size_t length = std::strlen(*suffixes);
    // Case is ignored: for "photo.JPG" and ".jpg", sizes 9 and 4, the comparison starts at offset
    // 5. The size test keeps that offset from falling before the start of a short path.
    if (size >= length && strcasecmp(path + size - length, *suffixes) == 0) return true;
  }
  return false;
}

// Words joined as "a, b or c".
class WordList {
 public:
  // The newest word is held back in m_last, since only Text knows that it is the final one and
  // takes "or". Adding a, b and c leaves "a, b" in m_text and "c" in m_last, giving "a, b or c"; a
  // single word comes out alone and no words give an empty string.
  void Add(const std::string& word) {
    if (!m_last.empty()) m_text += (m_text.empty() ? "" : ", ") + m_last;
    m_last = word;
  }
  std::string Text() const { return m_text.empty() ? m_last : m_text + " or " + m_last; }

 private:
  std::string m_text;
  std::string m_last;
};

}  // namespace

const ImageKind* ImageKindsBegin() { return kKinds; }
// One past the last row, computed from the table so that it follows when rows are added.
const ImageKind* ImageKindsEnd() { return kKinds + sizeof kKinds / sizeof kKinds[0]; }

// The match is exact, case included: "jpg" is found, "JPG" and "jpeg" are not.
const ImageKind* ImageKindNamed(const std::string& name) {
  for (const ImageKind* kind = ImageKindsBegin(); kind != ImageKindsEnd(); ++kind) {
    if (name == kind->m_name) return kind;
  }
  return nullptr;
}

// Null for "scan.pgm", because suffixes meant for reading alone are not searched.
const ImageKind* ImageKindToSave(const char* path) {
  for (const ImageKind* kind = ImageKindsBegin(); kind != ImageKindsEnd(); ++kind) {
    if (EndsWithAny(path, kind->m_suffixes)) return kind;
  }
  return nullptr;
}

// Finds the "ppm" row for "scan.pgm". This goes by the path alone; the decoding itself goes by
// ImageKindOfBytes.
const ImageKind* ImageKindToRead(const char* path) {
  for (const ImageKind* kind = ImageKindsBegin(); kind != ImageKindsEnd(); ++kind) {
    if (EndsWithAny(path, kind->m_suffixes) || EndsWithAny(path, kind->m_readOnlySuffixes)) {
      return kind;
    }
  }
  return nullptr;
}

// The tests look at up to 12 bytes and check `size` themselves, so short or empty data gives null.
const ImageKind* ImageKindOfBytes(const unsigned char* data, std::size_t size) {
  for (const ImageKind* kind = ImageKindsBegin(); kind != ImageKindsEnd(); ++kind) {
    if (kind->m_sniff(data, size)) return kind;
  }
  return nullptr;
}

// Lists the suffixes in table order, from ".png, .jpg, .jpeg" to ".avif or .jxl", without those
// for reading alone.
std::string SavedSuffixList() {
  WordList list;
  for (const ImageKind* kind = ImageKindsBegin(); kind != ImageKindsEnd(); ++kind) {
    for (const char* const* suffix = kind->m_suffixes; *suffix != nullptr; ++suffix) {
      list.Add(*suffix);
    }
  }
  return list.Text();
}

// These are the names ImageKindNamed accepts, so the text stays in step with the table.
std::string KindNameList() {
  WordList list;
  for (const ImageKind* kind = ImageKindsBegin(); kind != ImageKindsEnd(); ++kind) {
    list.Add(kind->m_name);
  }
  return list.Text();
}

}  // namespace kiv
