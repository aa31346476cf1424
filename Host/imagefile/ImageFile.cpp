/*
 * Turns an encoded image, in memory or in a file, into a bitmap and its metadata. DecodeImage and
 * LoadImageFile both end in Decode, which picks a decoder from the table of kinds by the first
 * bytes, so a file's suffix plays no part. Both clear the metadata before they start and again on
 * failure, and turn a failed allocation into a message.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "ImageCodecs.h"
#include "ImageSource.h"
#include <kiv/ImageFile.h>
#include <kiv/ImageKinds.h>
#include <kiv/Messages.h>

namespace kiv {

namespace {

// A descriptor closed on every way out.
class FileHolder {
 public:
  // Takes over `fd`, which may be negative after a failed open.
  explicit FileHolder(int fd) : m_fd(fd) {}
  ~FileHolder() {
    if (m_fd >= 0) ::close(m_fd);
  }
  // A copy would close the same descriptor twice.
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

// The kind is told by the first bytes, before the rest is read.
BitmapBuffer* Decode(ImageSource& source, ImageMetadata* metadata, std::string* error) {
  // A source shorter than this is no error: the tests of the kinds are given the length that was
  // read.
  unsigned char signature[kImageSignatureBytes];
  const std::size_t length = source.Read(signature, sizeof signature);
  const ImageKind* kind = ImageKindOfBytes(signature, length);
  // Decoders expect the source at its start, and the signature has just been read past.
  source.Seek(0);
  if (kind != nullptr) return kind->m_read(source, metadata, error);
  *error = "not an image file kivhost reads";
  return nullptr;
}

BitmapBuffer* Load(const char* path, ImageMetadata* metadata, std::string* error) {
  // Opening a FIFO without O_NONBLOCK waits for a writer.
  FileHolder file(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.Get() < 0) {
    *error = Cannot("open", path, std::strerror(errno));
    return nullptr;
  }
  struct stat status;
  if (::fstat(file.Get(), &status) != 0) {
    *error = Cannot("read", path, std::strerror(errno));
    return nullptr;
  }
  // Directories, devices and FIFOs stop here; the size used below is meaningful for regular files.
  if (!S_ISREG(status.st_mode)) {
    *error = Cannot("load", path, "not a regular file");
    return nullptr;
  }
  ImageSource source(file.Get(), static_cast<std::uint64_t>(status.st_size));
  std::string reason;
  BitmapBuffer* bitmap = Decode(source, metadata, &reason);
  // A read error outranks whatever the decoder made of it, be it a bitmap or a complaint about
  // truncated data, so the system's reason is reported and the bitmap dropped.
  if (source.Error() != 0) {
    delete bitmap;
    *error = Cannot("read", path, std::strerror(source.Error()));
    return nullptr;
  }
  if (bitmap == nullptr) *error = Cannot("load", path, reason);
  return bitmap;
}

}  // namespace

BitmapBuffer* DecodeImage(const unsigned char* data, std::size_t size, ImageMetadata* metadata,
                          std::string* error) {
  // Decoders need somewhere to write metadata, so a caller who passes null gets this throwaway
  // one.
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
    *error = Cannot("load", path, "out of memory");
    return nullptr;
  }
}

}  // namespace kiv
