// JPEG through TurboJPEG, which decodes straight into blue-green-red rows at
// any pitch. Any warning counts as failure: a damaged file would otherwise
// come back with grey filler where its data ends.
#include <turbojpeg.h>

#include <cstring>
#include <memory>

#include "ImageCodecs.h"

namespace kiv {

namespace {

const int kDecodeFlags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;

class TurboHandle {
 public:
  explicit TurboHandle(tjhandle handle) : m_handle(handle) {}
  ~TurboHandle() {
    if (m_handle != nullptr) tjDestroy(m_handle);
  }
  TurboHandle(const TurboHandle&) = delete;
  TurboHandle& operator=(const TurboHandle&) = delete;
  tjhandle Get() const { return m_handle; }

 private:
  tjhandle m_handle;
};

std::string JpegError(tjhandle handle) {
  const char* message = tjGetErrorStr2(handle);
  if (std::strstr(message, "Premature end") != nullptr) return "truncated JPEG data";
  return std::string("corrupt JPEG data (") + message + ")";
}

}  // namespace

BitmapBuffer* DecodeJpeg(const unsigned char* data, std::size_t size, std::string* error) {
  if (size > 0xffffffffUL) {
    *error = "image too large";
    return nullptr;
  }
  TurboHandle handle(tjInitDecompress());
  if (handle.Get() == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  const unsigned long length = static_cast<unsigned long>(size);
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle.Get(), data, length, &width, &height, &subsampling, &colorspace) !=
      0) {
    *error = JpegError(handle.Get());
    return nullptr;
  }
  if (width <= 0 || height <= 0) {
    // The data ended before the frame header that gives the size.
    *error = "truncated JPEG data";
    return nullptr;
  }
  std::unique_ptr<BitmapBuffer> bitmap(NewRgbBitmap(width, height, error));
  if (!bitmap) return nullptr;
  unsigned char* rows = bitmap->Lock(0, bitmap->Height());
  const int status =
      tjDecompress2(handle.Get(), data, length, rows, width, static_cast<int>(bitmap->Stride()),
                    height, TJPF_BGR, kDecodeFlags);
  bitmap->Unlock(rows);
  if (status != 0) {
    *error = JpegError(handle.Get());
    return nullptr;
  }
  return bitmap.release();
}

}  // namespace kiv
