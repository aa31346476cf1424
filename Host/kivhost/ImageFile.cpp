/*
 * Reads an image file into memory, tells its kind from its first bytes rather than its name, and
 * passes it to the matching decoder. NewRgbBitmap makes size-checked bitmaps. Failures come back
 * as null with a message in *error, and a bad_alloc while loading or decoding becomes such a
 * message too.
 */
#include "ImageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "ImageCodecs.h"

namespace kiv {

namespace {

enum FileKind { KIND_UNKNOWN, KIND_PNG, KIND_JPEG, KIND_PPM };

const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
const unsigned char kJpegStart[3] = {0xff, 0xd8, 0xff};

bool StartsWith(const unsigned char* data, std::size_t size, const unsigned char* prefix,
                std::size_t length) {
  // The size test comes first, so short or empty data is not read past its end.
  return size >= length && std::memcmp(data, prefix, length) == 0;
}

FileKind KindOfData(const unsigned char* data, std::size_t size) {
  if (StartsWith(data, size, kPngSignature, sizeof kPngSignature)) return KIND_PNG;
  if (StartsWith(data, size, kJpegStart, sizeof kJpegStart)) return KIND_JPEG;
  if (size >= 2 && data[0] == 'P' && data[1] == '6') return KIND_PPM;
  return KIND_UNKNOWN;
}

std::string Quoted(const char* path) { return std::string("'") + path + "'"; }

std::string SystemError(const char* action, const char* path, int code) {
  return std::string("cannot ") + action + " " + Quoted(path) + ": " + std::strerror(code);
}

// Appends to *data, so the caller passes an empty vector.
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
    // A short count means end of file or a read error, and ferror tells them apart. A file of
    // exactly 65536 bytes takes a second fread, which returns 0.
    if (got < sizeof chunk) {
      if (std::ferror(file)) {
        *error = SystemError("read", path, errno);
        ok = false;
      }
      break;
    }
    // Stops at 4 GiB, so endless input such as a pipe cannot grow the vector without limit.
    if (data->size() > 2 * kMaxBitmapBytes) {
      *error = "cannot load " + Quoted(path) + ": image too large";
      ok = false;
      break;
    }
  }
  std::fclose(file);
  return ok;
}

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

}  // namespace

// Adding 3 and clearing the low two bits rounds up to a multiple of 4: width 5 needs 15 bytes and
// gets 16, width 4 stays at 12.
std::uint64_t RgbStride(std::uint64_t width) { return (width * 3 + 3) & ~std::uint64_t(3); }

BitmapBuffer* NewRgbBitmap(std::uint64_t width, std::uint64_t height, std::string* error) {
  // Testing the sides first keeps the product from wrapping: it is at most 3 x 2^62, below 2^64. A
  // bitmap of exactly 2^31 bytes still passes.
  if (width > kMaxBitmapBytes || height > kMaxBitmapBytes ||
      RgbStride(width) * height > kMaxBitmapBytes) {
    *error = "image too large";
    return nullptr;
  }
  BitmapBuffer* bitmap = new (std::nothrow) BitmapBuffer(
      static_cast<unsigned int>(width), static_cast<unsigned int>(height),
      static_cast<unsigned int>(RgbStride(width)), IMAGE_FORMAT_RGB24, 0, 0, nullptr, true);
  if (bitmap == nullptr || !bitmap->IsValid()) {
    // Deleting null does nothing, so one branch serves both a failed allocation and an invalid
    // bitmap.
    delete bitmap;
    *error = "out of memory";
    return nullptr;
  }
  return bitmap;
}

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
    // Decode is not given the path, so it is added here, as in "cannot load 'a.txt': not a PNG,
    // JPEG or PPM file"; ReadWholeFile's messages already name it.
    if (bitmap == nullptr) *error = "cannot load " + Quoted(path) + ": " + reason;
    return bitmap;
  } catch (const std::bad_alloc&) {
    *error = "cannot load " + Quoted(path) + ": out of memory";
    return nullptr;
  }
}

}  // namespace kiv
