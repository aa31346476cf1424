#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "ImageCodecs.h"
#include "ImageSource.h"
#include <kiv/ImageFile.h>

namespace kiv {

namespace {

enum FileKind { KIND_UNKNOWN, KIND_PNG, KIND_JPEG, KIND_PPM, KIND_TIFF, KIND_WEBP };

// The longest of the signatures below.
const std::size_t kSignatureBytes = 12;

const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
const unsigned char kJpegStart[3] = {0xff, 0xd8, 0xff};
const unsigned char kTiffLittle[4] = {'I', 'I', 42, 0};
const unsigned char kTiffBig[4] = {'M', 'M', 0, 42};
const unsigned char kBigTiffLittle[4] = {'I', 'I', 43, 0};
const unsigned char kBigTiffBig[4] = {'M', 'M', 0, 43};

bool StartsWith(const unsigned char* data, std::size_t size, const unsigned char* prefix,
                std::size_t length) {
  return size >= length && std::memcmp(data, prefix, length) == 0;
}

FileKind KindOfData(const unsigned char* data, std::size_t size) {
  if (StartsWith(data, size, kPngSignature, sizeof kPngSignature)) return KIND_PNG;
  if (StartsWith(data, size, kJpegStart, sizeof kJpegStart)) return KIND_JPEG;
  if (size >= 2 && data[0] == 'P' && (data[1] == '5' || data[1] == '6')) return KIND_PPM;
  if (StartsWith(data, size, kTiffLittle, 4) || StartsWith(data, size, kTiffBig, 4) ||
      StartsWith(data, size, kBigTiffLittle, 4) || StartsWith(data, size, kBigTiffBig, 4)) {
    return KIND_TIFF;
  }
  if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0) {
    return KIND_WEBP;
  }
  return KIND_UNKNOWN;
}

std::string Quoted(const char* path) { return std::string("'") + path + "'"; }

std::string SystemError(const char* action, const char* path, int code) {
  return std::string("cannot ") + action + " " + Quoted(path) + ": " + std::strerror(code);
}

// A descriptor closed on every way out.
class FileHolder {
 public:
  explicit FileHolder(int fd) : m_fd(fd) {}
  ~FileHolder() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

// The kind is told by the first bytes, before the rest is read.
BitmapBuffer* Decode(ImageSource& source, ImageMetadata* metadata, std::string* error) {
  unsigned char signature[kSignatureBytes];
  const std::size_t length = source.Read(signature, sizeof signature);
  const FileKind kind = KindOfData(signature, length);
  source.Seek(0);
  switch (kind) {
    case KIND_PNG: return DecodePng(source, metadata, error);
    case KIND_JPEG: return DecodeJpeg(source, metadata, error);
    case KIND_PPM: return DecodePpm(source, metadata, error);
    case KIND_TIFF: return DecodeTiff(source, metadata, error);
    case KIND_WEBP: return DecodeWebp(source, metadata, error);
    default: break;
  }
  *error = "not an image file kivhost reads";
  return nullptr;
}

BitmapBuffer* Load(const char* path, ImageMetadata* metadata, std::string* error) {
  // Opening a FIFO without O_NONBLOCK waits for a writer.
  FileHolder file(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.Get() < 0) {
    *error = SystemError("open", path, errno);
    return nullptr;
  }
  struct stat status;
  if (::fstat(file.Get(), &status) != 0) {
    *error = SystemError("read", path, errno);
    return nullptr;
  }
  if (!S_ISREG(status.st_mode)) {
    *error = "cannot load " + Quoted(path) + ": not a regular file";
    return nullptr;
  }
  ImageSource source(file.Get(), static_cast<std::uint64_t>(status.st_size));
  std::string reason;
  BitmapBuffer* bitmap = Decode(source, metadata, &reason);
  if (source.Error() != 0) {
    delete bitmap;
    *error = SystemError("read", path, source.Error());
    return nullptr;
  }
  if (bitmap == nullptr) *error = "cannot load " + Quoted(path) + ": " + reason;
  return bitmap;
}

}  // namespace

std::uint64_t RgbStride(std::uint64_t width) { return (width * 3 + 3) & ~std::uint64_t(3); }

BitmapBuffer* NewRgbBitmap(std::uint64_t width, std::uint64_t height, std::string* error) {
  if (!FitsMemoryCap(width, height, 0)) {
    *error = "image too large";
    return nullptr;
  }
  BitmapBuffer* bitmap = new (std::nothrow) BitmapBuffer(
      static_cast<unsigned int>(width), static_cast<unsigned int>(height),
      static_cast<unsigned int>(RgbStride(width)), IMAGE_FORMAT_RGB24, 0, 0, nullptr, true);
  if (bitmap == nullptr || !bitmap->IsValid()) {
    delete bitmap;
    *error = "out of memory";
    return nullptr;
  }
  return bitmap;
}

bool FitsMemoryCap(std::uint64_t width, std::uint64_t height, std::uint64_t working) {
  if (width > kMaxBitmapBytes || height > kMaxBitmapBytes || working > kMaxBitmapBytes) {
    return false;
  }
  return RgbStride(width) * height <= kMaxBitmapBytes - working;
}

BitmapBuffer* DecodeImage(const unsigned char* data, std::size_t size, ImageMetadata* metadata,
                          std::string* error) {
  ImageMetadata ignored;
  if (metadata == nullptr) metadata = &ignored;
  *metadata = ImageMetadata();
  try {
    ImageSource source(data, size);
    BitmapBuffer* bitmap = Decode(source, metadata, error);
    if (bitmap == nullptr) *metadata = ImageMetadata();
    return bitmap;
  } catch (const std::bad_alloc&) {
    *metadata = ImageMetadata();
    *error = "out of memory";
    return nullptr;
  }
}

BitmapBuffer* DecodeImage(const unsigned char* data, std::size_t size, std::string* error) {
  return DecodeImage(data, size, nullptr, error);
}

BitmapBuffer* LoadImageFile(const char* path, ImageMetadata* metadata, std::string* error) {
  ImageMetadata ignored;
  if (metadata == nullptr) metadata = &ignored;
  *metadata = ImageMetadata();
  try {
    BitmapBuffer* bitmap = Load(path, metadata, error);
    if (bitmap == nullptr) *metadata = ImageMetadata();
    return bitmap;
  } catch (const std::bad_alloc&) {
    *metadata = ImageMetadata();
    *error = "cannot load " + Quoted(path) + ": out of memory";
    return nullptr;
  }
}

}  // namespace kiv
