#include "ImageSize.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace kiv {

namespace {

// Enough for any JPEG whose frame header follows a few EXIF blocks; a
// larger prefix is not worth reading for an estimate.
const std::size_t kHeaderBytes = 256 * 1024;

std::uint32_t Big16(const unsigned char* p) { return (p[0] << 8) | p[1]; }
std::uint32_t Big32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
std::uint32_t Little16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t Little24(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16); }
std::uint32_t Little32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}

std::uint64_t Png(const unsigned char* b, std::size_t n) {
  if (n < 24 || std::memcmp(b + 12, "IHDR", 4) != 0) return 0;
  return std::uint64_t(Big32(b + 16)) * Big32(b + 20);
}

std::uint64_t Jpeg(const unsigned char* b, std::size_t n) {
  std::size_t i = 2;
  while (i + 4 <= n) {
    if (b[i] != 0xFF) return 0;
    const unsigned char marker = b[i + 1];
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    const std::uint32_t length = Big16(b + i + 2);
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (i + 9 > n) return 0;
      return std::uint64_t(Big16(b + i + 5)) * Big16(b + i + 7);
    }
    i += 2 + length;
  }
  return 0;
}

std::uint64_t Netpbm(const unsigned char* b, std::size_t n) {
  std::uint64_t values[2] = {0, 0};
  std::size_t i = 2;
  for (int k = 0; k < 2; ++k) {
    while (i < n && (std::strchr(" \t\r\n", b[i]) != nullptr || b[i] == '#')) {
      if (b[i] == '#') {
        while (i < n && b[i] != '\n') ++i;
      } else {
        ++i;
      }
    }
    if (i >= n || b[i] < '0' || b[i] > '9') return 0;
    while (i < n && b[i] >= '0' && b[i] <= '9' && values[k] < (1u << 31)) {
      values[k] = values[k] * 10 + (b[i++] - '0');
    }
  }
  return values[0] * values[1];
}

std::uint64_t Tiff(const unsigned char* b, std::size_t n) {
  const bool little = b[0] == 'I';
  auto u16 = [&](std::size_t at) { return little ? Little16(b + at) : Big16(b + at); };
  auto u32 = [&](std::size_t at) { return little ? Little32(b + at) : Big32(b + at); };
  if (n < 8) return 0;
  const std::size_t ifd = u32(4);
  if (ifd + 2 > n) return 0;
  const std::size_t count = u16(ifd);
  std::uint64_t width = 0, height = 0;
  for (std::size_t e = 0; e < count && ifd + 2 + 12 * (e + 1) <= n; ++e) {
    const std::size_t at = ifd + 2 + 12 * e;
    const std::uint32_t tag = u16(at);
    const std::uint32_t value = u16(at + 2) == 3 ? u16(at + 8) : u32(at + 8);
    if (tag == 256) width = value;
    if (tag == 257) height = value;
  }
  return width * height;
}

std::uint64_t Webp(const unsigned char* b, std::size_t n) {
  if (n < 30) return 0;
  const unsigned char* chunk = b + 12;
  if (std::memcmp(chunk, "VP8X", 4) == 0) {
    return std::uint64_t(Little24(chunk + 12) + 1) * (Little24(chunk + 15) + 1);
  }
  if (std::memcmp(chunk, "VP8L", 4) == 0) {
    const std::uint32_t bits = Little32(chunk + 9);
    return std::uint64_t((bits & 0x3FFF) + 1) * (((bits >> 14) & 0x3FFF) + 1);
  }
  if (std::memcmp(chunk, "VP8 ", 4) == 0) {
    return std::uint64_t(Little16(chunk + 14) & 0x3FFF) * (Little16(chunk + 16) & 0x3FFF);
  }
  return 0;
}

}  // namespace

std::uint64_t PixelCountOfHeader(const unsigned char* b, std::size_t n) {
  if (n >= 8 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0) return Png(b, n);
  if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Jpeg(b, n);
  if (n >= 3 && b[0] == 'P' && (b[1] == '5' || b[1] == '6')) return Netpbm(b, n);
  if (n >= 4 && (std::memcmp(b, "II*\0", 4) == 0 || std::memcmp(b, "MM\0*", 4) == 0)) {
    return Tiff(b, n);
  }
  if (n >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0) {
    return Webp(b, n);
  }
  return 0;
}

std::uint64_t PixelCount(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  std::vector<unsigned char> header(kHeaderBytes);
  std::size_t size = 0;
  while (size < header.size()) {
    const ssize_t n = read(fd, header.data() + size, header.size() - size);
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  close(fd);
  return PixelCountOfHeader(header.data(), size);
}

}  // namespace kiv
