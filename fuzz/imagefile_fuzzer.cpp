// Feeds arbitrary bytes to the image readers (PNG, JPEG, PPM and PGM, TIFF,
// WebP, HEIC and AVIF, JPEG XL, told apart by the first bytes). Whatever
// the bytes, a reader either hands back a complete format-3 bitmap whose
// every row can be read, with the metadata it found, or no bitmap, no
// metadata and a message saying why.
// The same bytes read as a file, a block at a time, give the same outcome.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <kiv/ImageFile.h>

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "image reader invariant broken: %s\n", what.c_str());
  std::abort();
}

bool SameMetadata(const kiv::ImageMetadata& a, const kiv::ImageMetadata& b) {
  return a.m_icc == b.m_icc && a.m_exif == b.m_exif && a.m_xmp == b.m_xmp &&
         a.m_density == b.m_density;
}

// Loads the bytes from a file in memory and compares with what decoding
// them from memory gave.
void CheckFileReading(const std::uint8_t* data, std::size_t size, const kiv::BitmapBuffer* bitmap,
                      const kiv::ImageMetadata& metadata, const std::string& error) {
  static const int fd = memfd_create("imagefile", MFD_CLOEXEC);
  if (fd < 0) Fail("no file in memory");
  if (ftruncate(fd, 0) != 0 || (size > 0 && pwrite(fd, data, size, 0) != ssize_t(size))) {
    Fail("the file in memory cannot be written");
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::string fileError;
  kiv::ImageMetadata fileMetadata;
  std::unique_ptr<kiv::BitmapBuffer> loaded(
      kiv::LoadImageFile(path.c_str(), &fileMetadata, &fileError));
  if ((bitmap == nullptr) != (loaded == nullptr)) Fail("memory and file disagree on success");
  if (bitmap == nullptr) {
    if (fileError != "cannot load '" + path + "': " + error) {
      Fail("messages differ: '" + error + "' and '" + fileError + "'");
    }
    return;
  }
  if (!SameMetadata(metadata, fileMetadata)) Fail("metadata differs between memory and file");
  const unsigned char* a = bitmap->Lock(0, bitmap->Height());
  const unsigned char* b = loaded->Lock(0, loaded->Height());
  const bool same = bitmap->Width() == loaded->Width() && bitmap->Height() == loaded->Height() &&
                    std::memcmp(a, b, bitmap->ByteSize()) == 0;
  bitmap->Unlock(a);
  loaded->Unlock(b);
  if (!same) Fail("pixels differ between memory and file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  kiv::ImageMetadata metadata;
  kiv::BitmapBuffer* bitmap = kiv::DecodeImage(data, size, &metadata, &error);
  CheckFileReading(data, size, bitmap, metadata, error);
  if (bitmap == nullptr) {
    if (error.empty()) Fail("no bitmap and no message");
    if (!SameMetadata(metadata, kiv::ImageMetadata())) Fail("metadata without a bitmap");
    return 0;
  }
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
