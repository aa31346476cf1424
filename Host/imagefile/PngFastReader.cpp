// The common PNG kinds (grey, grey and alpha, RGB, RGBA; 8 or 16 bits; not
// interlaced) read with one call of libdeflate over the whole image data,
// 1.5 times zlib's speed: libpng inflates as it goes, a row at a time. The
// rest of the file stays libpng's to judge: it reads the same chunks around
// a stand-in image data of one pixel, so that the metadata, the warnings
// and what is refused are its own. Whatever else the file holds, damaged
// image data included, is left to libpng's own reading of the whole file.
#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ImageCodecs.h"
#include "PngUnfilter.h"

namespace kiv {

namespace {

const unsigned char kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
const std::uint32_t kLargestLength = 0x7fffffffu;
// The chunks besides the image data that are copied for libpng to read:
// beyond this, reading them twice would cost more than libdeflate saves.
const std::size_t kMostOtherBytes = std::size_t(16) << 20;

std::uint32_t BigEndian(const unsigned char* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

void PutBigEndian(std::uint32_t value, unsigned char* out) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

void AppendChunk(std::vector<unsigned char>* out, const char* type, const unsigned char* data,
                 std::size_t size) {
  unsigned char head[8];
  PutBigEndian(static_cast<std::uint32_t>(size), head);
  std::memcpy(head + 4, type, 4);
  std::uint32_t crc = libdeflate_crc32(0, head + 4, 4);
  crc = libdeflate_crc32(crc, data, size);
  unsigned char tail[4];
  PutBigEndian(crc, tail);
  out->insert(out->end(), head, head + 8);
  out->insert(out->end(), data, data + size);
  out->insert(out->end(), tail, tail + 4);
}

struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned int depth = 0;
  unsigned int colour = 0;
  unsigned int channels = 0;
};

// The file's chunks split as the fast reading needs them.
struct Chunks {
  Header header;
  std::vector<unsigned char> ihdr;    // IHDR's 13 bytes
  std::vector<unsigned char> before;  // whole chunks between IHDR and the image data
  std::vector<unsigned char> after;   // whole chunks after it, IEND included
  std::vector<unsigned char> data;    // the image data's zlib stream
};

bool ReadExactly(ImageSource& source, unsigned char* out, std::size_t size) {
  return source.Read(out, size) == size;
}

// False when the file is not of the common kind, or is one whose reading
// should be libpng's from the start: a CRC of IHDR or the image data that
// does not match, image data split by other chunks, a truncated file, more
// other chunks than kMostOtherBytes.
bool SplitChunks(ImageSource& source, Chunks* chunks) {
  unsigned char start[8 + 8 + 13 + 4];
  if (!ReadExactly(source, start, sizeof start) || std::memcmp(start, kSignature, 8) != 0 ||
      BigEndian(start + 8) != 13 || std::memcmp(start + 12, "IHDR", 4) != 0 ||
      libdeflate_crc32(0, start + 12, 17) != BigEndian(start + 29))
    return false;
  const unsigned char* ihdr = start + 16;
  Header& header = chunks->header;
  header.width = BigEndian(ihdr);
  header.height = BigEndian(ihdr + 4);
  header.depth = ihdr[8];
  header.colour = ihdr[9];
  header.channels = header.colour == 0 ? 1 : header.colour == 2 ? 3 : header.colour == 4 ? 2 : 4;
  if (header.width == 0 || header.height == 0 || header.width > kLargestLength ||
      header.height > kLargestLength || (header.depth != 8 && header.depth != 16) ||
      (header.colour != 0 && header.colour != 2 && header.colour != 4 && header.colour != 6) ||
      ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] != 0)
    return false;
  chunks->ihdr.assign(ihdr, ihdr + 13);
  enum { BEFORE, IN_DATA, AFTER } place = BEFORE;
  for (;;) {
    unsigned char head[8];
    const std::size_t got = source.Read(head, 8);
    if (got == 0 && place == AFTER) return true;  // no IEND: libpng's to say
    if (got != 8) return false;
    const std::uint32_t length = BigEndian(head);
    if (length > kLargestLength) return false;
    const bool data = std::memcmp(head + 4, "IDAT", 4) == 0;
    if (data && place == AFTER) return false;
    if (!data && place == IN_DATA) place = AFTER;
    if (data) {
      place = IN_DATA;
      std::vector<unsigned char>& out = chunks->data;
      const std::size_t at = out.size();
      if (source.Size() - source.Position() < std::uint64_t(length) + 4) return false;
      out.resize(at + length);
      unsigned char crc[4];
      if (!ReadExactly(source, out.data() + at, length) || !ReadExactly(source, crc, 4) ||
          libdeflate_crc32(libdeflate_crc32(0, head + 4, 4), out.data() + at, length) !=
              BigEndian(crc))
        return false;
      continue;
    }
    std::vector<unsigned char>& out = place == BEFORE ? chunks->before : chunks->after;
    const std::size_t at = out.size();
    if (at + std::size_t(length) + 12 > kMostOtherBytes ||
        chunks->before.size() + chunks->after.size() + length + 12 > kMostOtherBytes)
      return false;
    out.resize(at + 12 + length);
    std::memcpy(out.data() + at, head, 8);
    if (!ReadExactly(source, out.data() + at + 8, std::size_t(length) + 4)) return false;
    if (std::memcmp(head + 4, "IEND", 4) == 0) return place == AFTER;
  }
}

// The file as libpng reads it for everything but pixels: the same chunks
// around the image data of one pixel of the same kind.
std::vector<unsigned char> StandIn(const Chunks& chunks) {
  std::vector<unsigned char> file(kSignature, kSignature + 8);
  unsigned char ihdr[13];
  std::memcpy(ihdr, chunks.ihdr.data(), 13);
  PutBigEndian(1, ihdr);
  PutBigEndian(1, ihdr + 4);
  AppendChunk(&file, "IHDR", ihdr, 13);
  file.insert(file.end(), chunks.before.begin(), chunks.before.end());
  const std::size_t pixel = chunks.header.channels * chunks.header.depth / 8;
  const std::vector<unsigned char> row(1 + pixel, 0);
  std::vector<unsigned char> packed(64);
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
  if (compressor == nullptr) throw std::bad_alloc();
  const std::size_t size =
      libdeflate_zlib_compress(compressor, row.data(), row.size(), packed.data(), packed.size());
  libdeflate_free_compressor(compressor);
  AppendChunk(&file, "IDAT", packed.data(), size);
  file.insert(file.end(), chunks.after.begin(), chunks.after.end());
  return file;
}

// A 16-bit sample as libpng scales it to 8 bits (png_set_scale_16).
inline unsigned char Scaled(const unsigned char* sample) {
  const int high = sample[0];
  return static_cast<unsigned char>(high + (((sample[1] - high + 128) * 65535) >> 24));
}

// Blue, green, red of one unfiltered row: grey repeated, alpha left out,
// 16-bit samples scaled.
void ToBgr(const unsigned char* row, const Header& header, unsigned char* out) {
  const std::size_t sample = header.depth / 8;
  const std::size_t pixel = header.channels * sample;
  const bool colour = header.channels >= 3;
  for (std::uint32_t x = 0; x < header.width; ++x, row += pixel, out += 3) {
    if (sample == 1) {
      out[0] = row[colour ? 2 : 0];
      out[1] = row[colour ? 1 : 0];
      out[2] = row[0];
    } else {
      out[0] = Scaled(row + (colour ? 4 : 0));
      out[1] = Scaled(row + (colour ? 2 : 0));
      out[2] = Scaled(row);
    }
  }
}

// The pixels of the image data, or null when they cannot be had exactly.
BitmapBuffer* DecodePixels(Chunks* chunks) {
  const Header& header = chunks->header;
  const std::size_t rowBytes = std::size_t(header.width) * header.channels * header.depth / 8;
  const std::uint64_t inflated = std::uint64_t(rowBytes + 1) * header.height;
  if (!FitsMemoryCap(header.width, header.height, inflated + chunks->data.size())) return nullptr;
  std::unique_ptr<unsigned char[]> rows(new (std::nothrow) unsigned char[inflated + kRowSlack]);
  if (rows) std::memset(rows.get() + inflated, 0, kRowSlack);
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  if (!rows || decompressor == nullptr) {
    libdeflate_free_decompressor(decompressor);
    return nullptr;
  }
  std::size_t used = 0;
  const libdeflate_result result = libdeflate_zlib_decompress_ex(
      decompressor, chunks->data.data(), chunks->data.size(), rows.get(), inflated, &used, nullptr);
  libdeflate_free_decompressor(decompressor);
  // Data after the stream, or a stream of the wrong length: libpng's to judge.
  if (result != LIBDEFLATE_SUCCESS || used != chunks->data.size()) return nullptr;
  std::vector<unsigned char>().swap(chunks->data);
  std::string error;
  std::unique_ptr<BitmapBuffer> bitmap(NewRgbBitmap(header.width, header.height, &error));
  if (bitmap == nullptr) return nullptr;
  unsigned char* out = bitmap->Lock(0, header.height);
  const std::size_t stride = bitmap->Stride();
  const std::size_t step = header.channels * header.depth / 8;
  bool ok = true;
  std::vector<unsigned char> previous(rowBytes + kRowSlack, 0), current(rowBytes + kRowSlack);
  for (std::uint32_t y = 0; y < header.height && ok; ++y) {
    const unsigned char* filtered = rows.get() + std::size_t(y) * (rowBytes + 1);
    ok = Unfilter(filtered[0], filtered + 1, previous.data(), rowBytes, step, current.data());
    ToBgr(current.data(), header, out + std::size_t(y) * stride);
    previous.swap(current);
  }
  bitmap->Unlock(out);
  return ok ? bitmap.release() : nullptr;
}

}  // namespace

BitmapBuffer* DecodeCommonPng(ImageSource& source, ImageMetadata* metadata) {
  Chunks chunks;
  if (!SplitChunks(source, &chunks)) return nullptr;
  const std::vector<unsigned char> standIn = StandIn(chunks);
  ImageSource standInSource(standIn.data(), standIn.size());
  ImageMetadata found;
  std::string error;
  std::unique_ptr<BitmapBuffer> pixel(DecodePngWithLibpng(standInSource, &found, &error));
  if (pixel == nullptr) return nullptr;
  BitmapBuffer* bitmap = DecodePixels(&chunks);
  if (bitmap != nullptr) *metadata = found;
  return bitmap;
}

}  // namespace kiv
