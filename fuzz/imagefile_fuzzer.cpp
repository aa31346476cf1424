// Feeds arbitrary bytes to the image readers (PNG, JPEG, PPM and PGM, TIFF,
// WebP, told apart by the first bytes). Whatever the bytes, a reader either
// hands back a complete format-3 bitmap whose every row can be read, with
// the metadata it found, or no bitmap, no metadata and a message saying why.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ImageFile.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "image reader invariant broken: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  kiv::ImageMetadata metadata;
  BitmapBuffer* bitmap = kiv::DecodeImage(data, size, &metadata, &error);
  if (bitmap == nullptr) {
    if (error.empty()) Fail("no bitmap and no message");
    if (!metadata.m_icc.empty() || !metadata.m_exif.empty() || !metadata.m_xmp.empty() ||
        metadata.m_density != 0) {
      Fail("metadata without a bitmap");
    }
    return 0;
  }
  // Every block comes from the file's own bytes.
  if (metadata.m_exif.size() > size || metadata.m_xmp.size() > size)
    Fail("metadata out of thin air");
  if (metadata.m_density > 1000000) Fail("a density of " + std::to_string(metadata.m_density));
  if (bitmap->Format() != IMAGE_FORMAT_RGB24)
    Fail("a bitmap of format " + std::to_string(bitmap->Format()));
  if (bitmap->Width() == 0 || bitmap->Height() == 0) Fail("an empty bitmap");
  const std::uint64_t row = std::uint64_t(bitmap->Width()) * 3;
  if (bitmap->Stride() != ((row + 3) & ~std::uint64_t(3))) Fail("rows not padded to 4 bytes");
  if (bitmap->IsLocked()) Fail("the bitmap comes back locked");
  const unsigned char* rows = bitmap->Lock(0, bitmap->Height());
  if (rows == nullptr) Fail("the bitmap has no pixel memory");
  // Touch every byte, so that a short allocation shows.
  unsigned sum = 0;
  for (std::uint64_t i = 0; i < bitmap->ByteSize(); ++i) sum += rows[i];
  bitmap->Unlock(rows);
  delete bitmap;
  return static_cast<int>(sum & 0);
}
