// The host's bitmap library: image buffers whose rows are reached through
// Lock/Unlock. The library also holds the process-wide Lua lock (LuaLock.h).
//
// Plug-ins compile against this header; the accessors below are inline and
// are compiled into every module that uses them.
#ifndef KIV_HOST_BITMAPBUFFER_H
#define KIV_HOST_BITMAPBUFFER_H

#include <cstddef>
#include <cstdint>

#include <kiv/BitmapExport.h>
#include <kiv/ImageFormat.h>

namespace kiv {

// The most bytes (stride x height) a bitmap may hold: the plug-ins and the
// bitmap library count rows and bytes in 32 bits, so the host refuses larger
// ones.
const std::uint64_t kMaxBitmapBytes = std::uint64_t(1) << 31;

// One palette entry of an indexed bitmap.
struct kiv_palette {
  unsigned char blue;
  unsigned char green;
  unsigned char red;
  unsigned char spare;
};

class KIV_BITMAP_API BitmapBuffer {
 public:
  // A bitmap of `height` rows, `stride` bytes apart. `flags` is stored for
  // the host's own use; a non-null `palette` is copied (256 entries);
  // `clear` zero-fills the pixels, otherwise their contents are unspecified.
  // When the pixel memory cannot be had the bitmap exists but every Lock of
  // a row fails (IsValid() is false).
  BitmapBuffer(unsigned int width, unsigned int height, unsigned int stride, ImageFormat format,
               int resolution, int flags, const kiv_palette* palette, bool clear);
  ~BitmapBuffer();

  BitmapBuffer(const BitmapBuffer&) = delete;
  BitmapBuffer& operator=(const BitmapBuffer&) = delete;

  // Rows row .. row + count - 1, `Stride()` bytes apart. Null when the rows
  // lie outside the bitmap, when the bitmap is already locked, or when it has
  // no pixel memory. Lock(Height(), 0) is the empty lock and succeeds.
  unsigned char* Lock(unsigned int row, unsigned int count);
  const unsigned char* Lock(unsigned int row, unsigned int count) const;
  // Ends the current lock; a pointer that is not the current lock is
  // reported on the host's log and changes nothing.
  void Unlock(unsigned char* rows);
  void Unlock(const unsigned char* rows) const;

  void SetResolution(int resolution) { m_resolution = resolution; }

  bool IsValid() const { return m_pixels != nullptr; }
  bool IsLocked() const { return m_locked != nullptr; }
  int Flags() const { return m_flags; }
  const kiv_palette* Palette() const { return m_palette; }

  unsigned int Width() const { return m_width; }
  unsigned int Height() const { return m_height; }
  unsigned int Stride() const { return m_stride; }
  int Resolution() const { return m_resolution; }
  ImageFormat Format() const { return m_format; }
  unsigned int Bpp() const { return BitsPerPixel(m_format); }
  // One more than the bytes at the end of a row that hold no pixel, in
  // unsigned 32-bit arithmetic: plug-ins pass it on as a row alignment.
  unsigned int Padding() const { return Stride() - (Width() * Bpp()) / 8 + 1; }

  // Bits per pixel of a format (kiv::FormatBitsPerPixel).
  static unsigned int BitsPerPixel(ImageFormat format) { return FormatBitsPerPixel(format); }

  // Bytes of pixel memory, stride x height, in 64-bit arithmetic.
  std::uint64_t ByteSize() const { return static_cast<std::uint64_t>(m_stride) * m_height; }

 private:
  const unsigned char* LockRows(unsigned int row, unsigned int count) const;
  void UnlockRows(const unsigned char* rows) const;

  unsigned int m_width;
  unsigned int m_height;
  unsigned int m_stride;
  ImageFormat m_format;
  int m_resolution;
  int m_flags;
  unsigned char* m_pixels;
  kiv_palette* m_palette;
  mutable const unsigned char* m_locked;
};

}  // namespace kiv

#endif
