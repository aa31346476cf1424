// TIFF through libtiff, written to the file a strip at a time: 8-bit RGB,
// deflate with the horizontal predictor, the metadata in its own tags.
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "ExifTagBytes.h"
#include "ImageEncoders.h"
#include <kiv/ExifBlock.h>
#include <kiv/WriteAll.h>

namespace kiv {

namespace {

// libtiff's first complaint about this file.
struct TiffMessage {
  char m_text[256] = {};
};

int KeepMessage(TIFF*, void* data, const char*, const char* format, va_list arguments) {
  TiffMessage* message = static_cast<TiffMessage*>(data);
  if (message->m_text[0] == '\0') {
    std::vsnprintf(message->m_text, sizeof message->m_text, format, arguments);
  }
  return 1;
}

int IgnoreMessage(TIFF*, void*, const char*, const char*, va_list) { return 1; }

class TiffOptions {
 public:
  TiffOptions() : m_options(TIFFOpenOptionsAlloc()) {}
  ~TiffOptions() {
    if (m_options != nullptr) TIFFOpenOptionsFree(m_options);
  }
  TiffOptions(const TiffOptions&) = delete;
  TiffOptions& operator=(const TiffOptions&) = delete;
  TIFFOpenOptions* Get() const { return m_options; }

 private:
  TIFFOpenOptions* m_options;
};

// What of the metadata goes into TIFF tags, worked out before libtiff
// holds anything that an exception would leak.
struct TiffMetadata {
  const ImageMetadata* m_metadata = nullptr;
  int m_orientation = 0;
  std::vector<std::pair<int, std::string>> m_texts;
  std::vector<ExifTag> m_photo;
};

// Whether libtiff knows the tag of the EXIF sub-IFD by the type and count
// it has, as every TIFF reader may; the others are left out.
bool Known(TIFF* tiff, const ExifTag& tag, std::uint32_t count) {
  const TIFFField* field = TIFFFindField(tiff, static_cast<uint32_t>(tag.m_tag), TIFF_ANY);
  if (field == nullptr || TIFFFieldDataType(field) != tag.m_type || count == 0) return false;
  return tag.m_type == TIFF_ASCII || TIFFFieldPassCount(field) != 0 ||
         TIFFFieldWriteCount(field) == static_cast<int>(count);
}

// The EXIF sub-IFD, written here at the end of the file so far, ahead of
// the picture, which libtiff appends after it and whose directory then
// points to it: libtiff would keep every rational as a float, this keeps
// them exact. None (offset 0) when libtiff knows none of the tags.
bool WriteExifDirectory(TIFF* tiff, const std::vector<ExifTag>& tags, uint64_t* offset) {
  *offset = 0;
  if (TIFFCreateEXIFDirectory(tiff) != 0) return false;
  const bool big = TIFFIsBigEndian(tiff) != 0;
  std::vector<std::pair<const ExifTag*, std::string>> kept;
  for (const ExifTag& tag : tags) {
    std::uint32_t count = 0;
    std::string bytes = ExifTagBytes(tag, big, &count);
    if (Known(tiff, tag, count) && kept.size() < 0xffff) kept.emplace_back(&tag, std::move(bytes));
  }
  TIFFFreeDirectory(tiff);
  TIFFCreateDirectory(tiff);
  if (kept.empty()) return true;
  std::sort(kept.begin(), kept.end(),
            [](const auto& a, const auto& b) { return a.first->m_tag < b.first->m_tag; });
  const int fd = TIFFFileno(tiff);
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0 || end > 0x7fffffff) return false;
  // A directory starts on a word boundary.
  std::string directory(static_cast<std::size_t>(end & 1), '\0');
  const std::uint64_t start = static_cast<std::uint64_t>(end) + directory.size();
  std::string values;
  const std::uint64_t valuesAt = start + 2 + 12 * kept.size() + 4;
  AppendTiffNumber(kept.size(), 2, big, &directory);
  for (const auto& entry : kept) {
    const ExifTag& tag = *entry.first;
    const std::string& bytes = entry.second;
    AppendTiffNumber(static_cast<std::uint64_t>(tag.m_tag), 2, big, &directory);
    AppendTiffNumber(static_cast<std::uint64_t>(tag.m_type), 2, big, &directory);
    AppendTiffNumber(bytes.size() / ExifTypeBytes(tag.m_type), 4, big, &directory);
    if (bytes.size() <= 4) {
      directory += bytes + std::string(4 - bytes.size(), '\0');
    } else {
      AppendTiffNumber(valuesAt + values.size(), 4, big, &directory);
      values += bytes;
      if (values.size() % 2 != 0) values.push_back('\0');
    }
  }
  AppendTiffNumber(0, 4, big, &directory);
  directory += values;
  if (start + directory.size() > 0xffffffffu || !WriteAll(fd, directory.data(), directory.size())) {
    return false;
  }
  *offset = start;
  return true;
}

void SetMetadata(TIFF* tiff, const TiffMetadata& tags) {
  const ImageMetadata& metadata = *tags.m_metadata;
  if (!metadata.m_icc.empty()) {
    TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(metadata.m_icc.size()),
                 metadata.m_icc.data());
  }
  if (!metadata.m_xmp.empty()) {
    TIFFSetField(tiff, TIFFTAG_XMLPACKET, static_cast<uint32_t>(metadata.m_xmp.size()),
                 metadata.m_xmp.data());
  }
  if (metadata.m_density > 0) {
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(metadata.m_density));
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(metadata.m_density));
  }
  if (tags.m_orientation != 0) TIFFSetField(tiff, TIFFTAG_ORIENTATION, tags.m_orientation);
  for (const auto& text : tags.m_texts) {
    TIFFSetField(tiff, static_cast<uint32_t>(text.first), text.second.c_str());
  }
}

bool WriteImage(TIFF* tiff, const unsigned char* rows, unsigned int width, unsigned int height,
                unsigned int stride, const TiffMetadata& tags, int level, unsigned char* line) {
  uint64_t exifOffset = 0;
  // Metadata is never a reason to fail: without its sub-IFD, the picture.
  if (!tags.m_photo.empty() && !WriteExifDirectory(tiff, tags.m_photo, &exifOffset)) {
    exifOffset = 0;
  }
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tiff, TIFFTAG_ZIPQUALITY, level);
  TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
  if (tags.m_metadata != nullptr) SetMetadata(tiff, tags);
  if (exifOffset != 0) TIFFSetField(tiff, TIFFTAG_EXIFIFD, exifOffset);
  for (unsigned int y = 0; y < height; ++y) {
    const unsigned char* in = rows + static_cast<std::size_t>(y) * stride;
    unsigned char* out = line;
    for (unsigned int x = 0; x < width; ++x, in += 3, out += 3) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
    }
    // The predictor works in place on the row it is given.
    if (TIFFWriteScanline(tiff, line, y, 0) < 0) return false;
  }
  return TIFFFlush(tiff) != 0;
}

}  // namespace

bool WriteTiff(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
               unsigned int stride, const ImageMetadata* metadata, int level, std::string* error) {
  std::unique_ptr<unsigned char[]> line(
      new (std::nothrow) unsigned char[static_cast<std::size_t>(width) * 3]);
  TiffOptions options;
  if (!line || options.Get() == nullptr) {
    *error = "out of memory";
    return false;
  }
  TiffMetadata tags;
  if (metadata != nullptr) {
    tags.m_metadata = metadata;
    tags.m_orientation = ExifOrientation(metadata->m_exif);
    tags.m_texts = ExifImageTexts(metadata->m_exif);
    tags.m_photo = ExifPhotoTags(metadata->m_exif);
  }
  TiffMessage message;
  TIFFOpenOptionsSetErrorHandlerExtR(options.Get(), KeepMessage, &message);
  TIFFOpenOptionsSetWarningHandlerExtR(options.Get(), IgnoreMessage, nullptr);
  // libtiff closes the descriptor it is given; the caller keeps its own.
  const int own = ::dup(fd);
  if (own < 0) {
    *error = std::strerror(errno);
    return false;
  }
  // "w": classic TIFF; "8" would make BigTIFF, which fewer programs read.
  TIFF* tiff = TIFFFdOpenExt(own, "image", "w", options.Get());
  if (tiff == nullptr) {
    ::close(own);
    *error = message.m_text[0] != '\0' ? message.m_text : "cannot start a TIFF file";
    return false;
  }
  errno = 0;
  const bool ok = WriteImage(tiff, rows, width, height, stride, tags, level, line.get());
  const int code = errno;
  TIFFClose(tiff);
  if (!ok) {
    if (code != 0) {
      *error = std::strerror(code);
    } else {
      *error = message.m_text[0] != '\0' ? message.m_text : "cannot write TIFF data";
    }
  }
  return ok;
}

}  // namespace kiv
