// Bytes at an offset of an image file, for the header readers that tell a
// picture's size without decoding it: from a file by pread, so that a JPEG's
// frame header behind large EXIF blocks costs a few small reads, or from
// memory.
#ifndef KIV_IMAGEFILE_HEADERBYTES_H
#define KIV_IMAGEFILE_HEADERBYTES_H

#include <cstddef>
#include <cstdint>

namespace kiv {

class HeaderBytes {
 public:
  virtual ~HeaderBytes() = default;
  // How many bytes there were, up to `size`.
  virtual std::size_t ReadUpTo(std::uint64_t offset, unsigned char* bytes,
                               std::size_t size) const = 0;
  bool Read(std::uint64_t offset, unsigned char* bytes, std::size_t size) const {
    return ReadUpTo(offset, bytes, size) == size;
  }
};

// The header readers of each kind (ImageKind::m_size).
bool PngSize(const HeaderBytes& header, std::uint64_t* width, std::uint64_t* height);
bool JpegSize(const HeaderBytes& header, std::uint64_t* width, std::uint64_t* height);
bool NetpbmSize(const HeaderBytes& header, std::uint64_t* width, std::uint64_t* height);
// Classic TIFF and BigTIFF, either byte order.
bool TiffSize(const HeaderBytes& header, std::uint64_t* width, std::uint64_t* height);
bool WebpSize(const HeaderBytes& header, std::uint64_t* width, std::uint64_t* height);
// The primary item's size (its ispe property) of a HEIF file: HEIC or AVIF.
bool HeifSize(const HeaderBytes& header, std::uint64_t* width, std::uint64_t* height);
// A JPEG XL codestream, bare or in its container.
bool JxlSize(const HeaderBytes& header, std::uint64_t* width, std::uint64_t* height);

}  // namespace kiv

#endif
