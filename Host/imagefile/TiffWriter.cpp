// TIFF through libtiff, written to the file a strip at a time: 8-bit RGB,
// deflate with the horizontal predictor, the metadata in its own tags.
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "ImageEncoders.h"
#include <kiv/ExifBlock.h>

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

// Numbers as libtiff takes an array of them for `field`.
template <typename T>
std::string Packed(const std::vector<double>& numbers) {
  std::string bytes;
  for (double number : numbers) {
    const T value = static_cast<T>(number);
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  return bytes;
}

std::string PackedFor(const TIFFField* field, int type, const std::vector<double>& numbers) {
  switch (type) {
    case TIFF_SHORT: return Packed<uint16_t>(numbers);
    case TIFF_SSHORT: return Packed<int16_t>(numbers);
    case TIFF_LONG: return Packed<uint32_t>(numbers);
    case TIFF_SLONG: return Packed<int32_t>(numbers);
    default:
      return TIFFFieldSetGetSize(field) == sizeof(float) ? Packed<float>(numbers)
                                                         : Packed<double>(numbers);
  }
}

// One tag of the EXIF sub-IFD as libtiff describes it; one that it does not
// know, or knows with another type or count, is left out (false).
bool SetExifField(TIFF* tiff, const ExifTag& tag) {
  const uint32_t number = static_cast<uint32_t>(tag.m_tag);
  const TIFFField* field = TIFFFindField(tiff, number, TIFF_ANY);
  if (field == nullptr || TIFFFieldDataType(field) != tag.m_type) return false;
  const bool passCount = TIFFFieldPassCount(field) != 0;
  const int writeCount = TIFFFieldWriteCount(field);
  if (tag.m_type == TIFF_ASCII) return TIFFSetField(tiff, number, tag.m_bytes.c_str()) != 0;
  const bool bytes = tag.m_type == TIFF_UNDEFINED || tag.m_type == TIFF_BYTE;
  const std::size_t count = bytes ? tag.m_bytes.size() : tag.m_numbers.size();
  if (count == 0 || count > 0xffff) return false;
  if (!bytes && !passCount && writeCount == 1 && count == 1) {
    const double value = tag.m_numbers[0];
    switch (tag.m_type) {
      case TIFF_SHORT:
      case TIFF_SSHORT: return TIFFSetField(tiff, number, static_cast<int>(value)) != 0;
      case TIFF_LONG: return TIFFSetField(tiff, number, static_cast<uint32_t>(value)) != 0;
      case TIFF_SLONG: return TIFFSetField(tiff, number, static_cast<int32_t>(value)) != 0;
      default: return TIFFSetField(tiff, number, value) != 0;
    }
  }
  const std::string packed = bytes ? tag.m_bytes : PackedFor(field, tag.m_type, tag.m_numbers);
  if (passCount)
    return TIFFSetField(tiff, number, static_cast<uint32_t>(count), packed.data()) != 0;
  return writeCount == static_cast<int>(count) && TIFFSetField(tiff, number, packed.data()) != 0;
}

// The EXIF sub-IFD, written ahead of the picture's own directory, which
// then points to it; libtiff is left with a fresh directory for the picture.
// None (offset 0) when libtiff knows none of the tags: an empty directory is
// not one it writes.
bool WriteExifDirectory(TIFF* tiff, const std::vector<ExifTag>& tags, uint64_t* offset) {
  *offset = 0;
  if (TIFFCreateEXIFDirectory(tiff) != 0) return false;
  int set = 0;
  for (const ExifTag& tag : tags) set += SetExifField(tiff, tag) ? 1 : 0;
  const bool written = set == 0 || TIFFWriteCustomDirectory(tiff, offset) != 0;
  TIFFFreeDirectory(tiff);
  TIFFCreateDirectory(tiff);
  return written;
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
