/*
 * Holds the one table of image kinds and the searches over it: by name, by path suffix and by
 * first bytes. A row ties a kind's suffixes to its sniffer, size reader, decoder and writer, so
 * loading, saving and pixel counting agree on what a kind is. The small Save functions give the
 * encoders one signature, each passing on the options its encoder takes. The suffix and name lists
 * for messages are built from the same rows, so they follow the table when it changes.
 */
#include <strings.h>

#include <cstring>

#include "HeaderBytes.h"
#include "ImageCodecs.h"
#include "ImageEncoders.h"
#include <kiv/ImageKinds.h>
#include <kiv/ImageSave.h>
#include <kiv/PngEncoder.h>

namespace kiv {

namespace {

bool StartsWith(const unsigned char* data, std::size_t size, const char* prefix,
                std::size_t length) {
  // The length is passed in because prefixes such as the TIFF ones hold NUL bytes, where strlen
  // would stop short. Data shorter than the prefix is no match, and is not read past its end.
  return size >= length && std::memcmp(data, prefix, length) == 0;
}

bool IsPng(const unsigned char* data, std::size_t size) {
  return StartsWith(data, size, "\x89PNG\r\n\x1a\n", 8);
}

bool IsJpeg(const unsigned char* data, std::size_t size) {
  return StartsWith(data, size, "\xff\xd8\xff", 3);
}

// Binary PPM and PGM.
bool IsNetpbm(const unsigned char* data, std::size_t size) {
  return size >= 2 && data[0] == 'P' && (data[1] == '5' || data[1] == '6');
}

// Classic TIFF (42) and BigTIFF (43), either byte order.
bool IsTiff(const unsigned char* data, std::size_t size) {
  return StartsWith(data, size, "II*\0", 4) || StartsWith(data, size, "MM\0*", 4) ||
         StartsWith(data, size, "II+\0", 4) || StartsWith(data, size, "MM\0+", 4);
}

bool IsWebp(const unsigned char* data, std::size_t size) {
  // Bytes 4 to 7 hold the RIFF size, which differs from file to file, so they are left out of the
  // comparison.
  return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

bool SavePng(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
             unsigned int stride, const ImageMetadata* metadata, const SaveOptions& options,
             std::string* error) {
  PngEncodeOptions png;
  png.m_level = options.m_compression;
  png.m_threads = options.m_threads;
  return WritePng(fd, rows, width, height, stride, metadata, png, error);
}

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

// Metadata and options go unused: the format keeps no metadata, and WritePpm takes no settings.
bool SavePpm(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
             unsigned int stride, const ImageMetadata*, const SaveOptions&, std::string* error) {
  return WritePpm(fd, rows, width, height, stride, error);
}

// Searches take the first row that matches, and the lists name kinds in this order. The slots of a
// suffix array that a row leaves out are null, and the loops over suffixes stop at the first null,
// so a row must not fill its array. The second list holds suffixes that are read but not offered
// for saving: the ppm writer makes P6 files, not what .pgm promises. The last field is
// m_densityInExif, which makes Save put the density in the EXIF block.
const ImageKind kKinds[] = {
    {"png", {".png"}, {}, IsPng, PngSize, DecodePng, SavePng, false},
    {"jpg", {".jpg", ".jpeg"}, {}, IsJpeg, JpegSize, DecodeJpeg, SaveJpeg, false},
    {"tif", {".tif", ".tiff"}, {}, IsTiff, TiffSize, DecodeTiff, SaveTiff, false},
    {"webp", {".webp"}, {}, IsWebp, WebpSize, DecodeWebp, SaveWebp, true},
    {"ppm", {".ppm"}, {".pgm", ".pnm"}, IsNetpbm, NetpbmSize, DecodePpm, SavePpm, false},
};

bool EndsWithAny(const char* path, const char* const* suffixes) {
  const std::size_t size = std::strlen(path);
  for (; *suffixes != nullptr; ++suffixes) {
    const std::size_t length = std::strlen(*suffixes);
    // The size is compared first, so that the pointer never starts before the path. Case is
    // ignored: "A.JPG" ends with ".jpg".
    if (size >= length && strcasecmp(path + size - length, *suffixes) == 0) return true;
  }
  return false;
}

// Words joined as "a, b or c".
class WordList {
 public:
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
const ImageKind* ImageKindsEnd() { return kKinds + sizeof kKinds / sizeof kKinds[0]; }

// The match is exact, case included, unlike that of suffixes.
const ImageKind* ImageKindNamed(const std::string& name) {
  for (const ImageKind* kind = ImageKindsBegin(); kind != ImageKindsEnd(); ++kind) {
    if (name == kind->m_name) return kind;
  }
  return nullptr;
}

const ImageKind* ImageKindToSave(const char* path) {
  for (const ImageKind* kind = ImageKindsBegin(); kind != ImageKindsEnd(); ++kind) {
    if (EndsWithAny(path, kind->m_suffixes)) return kind;
  }
  return nullptr;
}

// Suffixes for saving count here too, so whatever ImageKindToSave finds is also found here, while
// "x.pgm" is found only here.
const ImageKind* ImageKindToRead(const char* path) {
  for (const ImageKind* kind = ImageKindsBegin(); kind != ImageKindsEnd(); ++kind) {
    if (EndsWithAny(path, kind->m_suffixes) || EndsWithAny(path, kind->m_readOnlySuffixes)) {
      return kind;
    }
  }
  return nullptr;
}

const ImageKind* ImageKindOfBytes(const unsigned char* data, std::size_t size) {
  for (const ImageKind* kind = ImageKindsBegin(); kind != ImageKindsEnd(); ++kind) {
    if (kind->m_sniff(data, size)) return kind;
  }
  return nullptr;
}

std::string SavedSuffixList() {
  WordList list;
  for (const ImageKind* kind = ImageKindsBegin(); kind != ImageKindsEnd(); ++kind) {
    for (const char* const* suffix = kind->m_suffixes; *suffix != nullptr; ++suffix) {
      list.Add(*suffix);
    }
  }
  return list.Text();
}

std::string KindNameList() {
  WordList list;
  for (const ImageKind* kind = ImageKindsBegin(); kind != ImageKindsEnd(); ++kind) {
    list.Add(kind->m_name);
  }
  return list.Text();
}

}  // namespace kiv
