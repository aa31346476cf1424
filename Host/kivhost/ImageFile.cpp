#include "ImageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "ImageCodecs.h"

namespace kiv {

namespace {

enum FileKind { KIND_UNKNOWN, KIND_PNG, KIND_JPEG, KIND_PPM };

const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
const unsigned char kJpegStart[3] = {0xff, 0xd8, 0xff};

bool StartsWith(const unsigned char* data, std::size_t size, const unsigned char* prefix,
                std::size_t length) {
  return size >= length && std::memcmp(data, prefix, length) == 0;
}

FileKind KindOfData(const unsigned char* data, std::size_t size) {
  if (StartsWith(data, size, kPngSignature, sizeof kPngSignature)) return KIND_PNG;
  if (StartsWith(data, size, kJpegStart, sizeof kJpegStart)) return KIND_JPEG;
  if (size >= 2 && data[0] == 'P' && data[1] == '6') return KIND_PPM;
  return KIND_UNKNOWN;
}

bool EndsWithNoCase(const std::string& text, const char* suffix) {
  const std::size_t length = std::strlen(suffix);
  return text.size() >= length && strcasecmp(text.c_str() + text.size() - length, suffix) == 0;
}

FileKind KindOfPath(const std::string& path) {
  if (EndsWithNoCase(path, ".png")) return KIND_PNG;
  if (EndsWithNoCase(path, ".jpg") || EndsWithNoCase(path, ".jpeg")) return KIND_JPEG;
  if (EndsWithNoCase(path, ".ppm")) return KIND_PPM;
  return KIND_UNKNOWN;
}

std::string Quoted(const char* path) { return std::string("'") + path + "'"; }

std::string SystemError(const char* action, const char* path, int code) {
  return std::string("cannot ") + action + " " + Quoted(path) + ": " + std::strerror(code);
}

bool ReadWholeFile(const char* path, std::vector<unsigned char>* data, std::string* error) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    *error = SystemError("open", path, errno);
    return false;
  }
  unsigned char chunk[65536];
  bool ok = true;
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
    data->insert(data->end(), chunk, chunk + got);
    if (got < sizeof chunk) {
      if (std::ferror(file)) {
        *error = SystemError("read", path, errno);
        ok = false;
      }
      break;
    }
    if (data->size() > 2 * kMaxBitmapBytes) {
      *error = "cannot load " + Quoted(path) + ": image too large";
      ok = false;
      break;
    }
  }
  std::fclose(file);
  return ok;
}

bool WriteAll(int fd, const std::vector<unsigned char>& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// Writes `data` under a fresh name beside `path` and renames it over
// `path`, so that readers see the old file or the whole new one.
bool ReplaceFile(const char* path, const std::vector<unsigned char>& data, std::string* error) {
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temporary =
        std::string(path) + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *error = SystemError("write", path, errno);
    return false;
  }
  bool ok = WriteAll(fd, data) && ::fsync(fd) == 0;
  int code = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    code = errno;
  }
  if (ok && std::rename(temporary.c_str(), path) != 0) {
    ok = false;
    code = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    *error = SystemError("write", path, code);
  }
  return ok;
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

BitmapBuffer* Decode(const unsigned char* data, std::size_t size, std::string* error) {
  switch (KindOfData(data, size)) {
    case KIND_PNG: return DecodePng(data, size, error);
    case KIND_JPEG: return DecodeJpeg(data, size, error);
    case KIND_PPM: return DecodePpm(data, size, error);
    default: break;
  }
  *error = "not a PNG, JPEG or PPM file";
  return nullptr;
}

bool Save(const BitmapBuffer& bitmap, const char* path, std::string* error) {
  const FileKind kind = KindOfPath(path);
  if (kind == KIND_UNKNOWN) {
    *error = "cannot save " + Quoted(path) + ": unknown file kind (.png, .jpg, .jpeg or .ppm)";
    return false;
  }
  if (bitmap.Format() != IMAGE_FORMAT_RGB24) {
    *error = "cannot save " + Quoted(path) + ": only format 3 bitmaps can be saved";
    return false;
  }
  if (bitmap.Width() == 0 || bitmap.Height() == 0) {
    *error = "cannot save " + Quoted(path) + ": empty bitmap";
    return false;
  }
  if (bitmap.Stride() < static_cast<std::uint64_t>(bitmap.Width()) * 3) {
    *error = "cannot save " + Quoted(path) + ": stride smaller than row";
    return false;
  }
  RowLock lock(bitmap);
  const unsigned char* rows = lock.Rows();
  if (rows == nullptr) {
    *error = "cannot save " + Quoted(path) + ": bitmap rows not available";
    return false;
  }
  std::vector<unsigned char> file;
  std::string reason;
  bool ok = false;
  switch (kind) {
    case KIND_PNG:
      ok = EncodePng(rows, bitmap.Width(), bitmap.Height(), bitmap.Stride(), &file, &reason);
      break;
    case KIND_JPEG:
      ok = EncodeJpeg(rows, bitmap.Width(), bitmap.Height(), bitmap.Stride(), &file, &reason);
      break;
    default:
      ok = EncodePpm(rows, bitmap.Width(), bitmap.Height(), bitmap.Stride(), &file, &reason);
      break;
  }
  if (!ok) {
    *error = "cannot save " + Quoted(path) + ": " + reason;
    return false;
  }
  return ReplaceFile(path, file, error);
}

}  // namespace

std::uint64_t RgbStride(std::uint64_t width) { return (width * 3 + 3) & ~std::uint64_t(3); }

BitmapBuffer* NewRgbBitmap(std::uint64_t width, std::uint64_t height, std::string* error) {
  if (width > kMaxBitmapBytes || height > kMaxBitmapBytes ||
      RgbStride(width) * height > kMaxBitmapBytes) {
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

bool IsImageFileName(const char* path) { return KindOfPath(path) != KIND_UNKNOWN; }

BitmapBuffer* DecodeImage(const unsigned char* data, std::size_t size, std::string* error) {
  try {
    return Decode(data, size, error);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return nullptr;
  }
}

BitmapBuffer* LoadImageFile(const char* path, ImageMetadata* metadata, std::string* error) {
  if (metadata != nullptr) *metadata = ImageMetadata();
  try {
    std::vector<unsigned char> data;
    if (!ReadWholeFile(path, &data, error)) return nullptr;
    std::string reason;
    BitmapBuffer* bitmap = Decode(data.data(), data.size(), &reason);
    if (bitmap == nullptr) *error = "cannot load " + Quoted(path) + ": " + reason;
    return bitmap;
  } catch (const std::bad_alloc&) {
    *error = "cannot load " + Quoted(path) + ": out of memory";
    return nullptr;
  }
}

bool SaveImageFile(const BitmapBuffer& bitmap, const char* path, const ImageMetadata* metadata,
                   std::string* error) {
  (void)metadata;
  try {
    return Save(bitmap, path, error);
  } catch (const std::bad_alloc&) {
    *error = "cannot save " + Quoted(path) + ": out of memory";
    return false;
  }
}

}  // namespace kiv
