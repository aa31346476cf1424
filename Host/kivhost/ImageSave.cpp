/*
 * Turns a bitmap held in memory into a PNG, JPEG or PPM file on disk. SaveImageFile hands over to
 * Save, which picks the kind from the path's extension, checks format, size and stride, locks the
 * rows and has one encoder build the whole file in a vector. Only then does ReplaceFile touch the
 * disk, so a bitmap that is refused or fails to encode leaves an existing file as it was.
 */
#include "ImageSave.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "ImageEncoders.h"

namespace kiv {

namespace {

enum SaveKind { SAVE_UNKNOWN, SAVE_PNG, SAVE_JPEG, SAVE_PPM };

bool EndsWithNoCase(const std::string& text, const char* suffix) {
  const std::size_t length = std::strlen(suffix);
  // The length test comes first so that the pointer cannot start before the text. For "a.PNG" and
  // ".png", 5 - 4 = 1, and the comparison without case starts at the dot.
  return text.size() >= length && strcasecmp(text.c_str() + text.size() - length, suffix) == 0;
}

SaveKind KindOfPath(const std::string& path) {
  if (EndsWithNoCase(path, ".png")) return SAVE_PNG;
  if (EndsWithNoCase(path, ".jpg") || EndsWithNoCase(path, ".jpeg")) return SAVE_JPEG;
  if (EndsWithNoCase(path, ".ppm")) return SAVE_PPM;
  return SAVE_UNKNOWN;
}

std::string Quoted(const char* path) { return std::string("'") + path + "'"; }

std::string SystemError(const char* action, const char* path, int code) {
  return std::string("cannot ") + action + " " + Quoted(path) + ": " + std::strerror(code);
}

bool WriteAll(int fd, const std::vector<unsigned char>& data) {
  std::size_t done = 0;
  // write may take only part of the data, so each round goes on from `done`; a call interrupted by
  // a signal is simply repeated.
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
  // O_EXCL refuses a name that already exists, so no other file is overwritten; the next number is
  // then tried, up to 100 times. Any other error ends the search at once.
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
  // The data is flushed to disk before the rename, so that `path` does not come to name a file
  // whose contents are still unwritten.
  bool ok = WriteAll(fd, data) && ::fsync(fd) == 0;
  // Kept now because close and unlink below may change errno. It means something only when `ok` is
  // false.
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

bool Save(const BitmapBuffer& bitmap, const char* path, std::string* error) {
  const SaveKind kind = KindOfPath(path);
  if (kind == SAVE_UNKNOWN) {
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
  // Multiplied in 64 bits so that a large width cannot wrap round and pass. A width of 5 needs 15
  // bytes; a padded row has 16.
  if (bitmap.Stride() < static_cast<std::uint64_t>(bitmap.Width()) * 3) {
    *error = "cannot save " + Quoted(path) + ": stride smaller than row";
    return false;
  }
  // Holds the rows until Save returns, whichever way it leaves.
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
    case SAVE_PNG:
      ok = EncodePng(rows, bitmap.Width(), bitmap.Height(), bitmap.Stride(), &file, &reason);
      break;
    case SAVE_JPEG:
      ok = EncodeJpeg(rows, bitmap.Width(), bitmap.Height(), bitmap.Stride(), &file, &reason);
      break;
    // Only SAVE_PPM gets here, as SAVE_UNKNOWN was turned away above.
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

bool IsImageFileName(const char* path) { return KindOfPath(path) != SAVE_UNKNOWN; }

bool SaveImageFile(const BitmapBuffer& bitmap, const char* path, const ImageMetadata* metadata,
                   std::string* error) {
  (void)metadata;
  // The file vector and the strings may run out of memory; EncodeJpeg passes such an exception on
  // after freeing its own buffer.
  try {
    return Save(bitmap, path, error);
  } catch (const std::bad_alloc&) {
    *error = "cannot save " + Quoted(path) + ": out of memory";
    return false;
  }
}

}  // namespace kiv
