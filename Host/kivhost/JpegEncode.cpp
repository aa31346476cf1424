// JPEG through TurboJPEG, from blue-green-red rows at any pitch.
#include <turbojpeg.h>

#include "ImageEncoders.h"

namespace kiv {

namespace {

const int kQuality = 92;

// Owns one TurboJPEG handle, which may be null. Copying is forbidden because two owners would
// destroy the same handle twice.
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

}  // namespace

bool EncodeJpeg(const unsigned char* rows, unsigned int width, unsigned int height,
                unsigned int stride, std::vector<unsigned char>* file, std::string* error) {
  // A JPEG frame header stores each side in 16 bits.
  if (width > 65535 || height > 65535) {
    *error = "image too large for JPEG (65535 pixels at most per side)";
    return false;
  }
  TurboHandle handle(tjInitCompress());
  if (handle.Get() == nullptr) {
    *error = "out of memory";
    return false;
  }
  // Null with size 0 makes TurboJPEG allocate the output itself, so it must be released with
  // tjFree, after a failure too.
  unsigned char* encoded = nullptr;
  unsigned long size = 0;
  // TJSAMP_444 keeps the colour at full resolution.
  if (tjCompress2(handle.Get(), rows, static_cast<int>(width), static_cast<int>(stride),
                  static_cast<int>(height), TJPF_BGR, &encoded, &size, TJSAMP_444, kQuality,
                  0) != 0) {
    *error = tjGetErrorStr2(handle.Get());
    tjFree(encoded);
    return false;
  }
  // Growing the vector may throw, and no object owns `encoded`, so it is freed here before the
  // exception goes on.
  try {
    file->assign(encoded, encoded + size);
  } catch (...) {
    tjFree(encoded);
    throw;
  }
  tjFree(encoded);
  return true;
}

}  // namespace kiv
