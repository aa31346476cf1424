/*
 * Finds a photo's width times height from its header, without decoding it, for PNG, JPEG, binary
 * PGM and PPM, TIFF and WebP. PixelCount opens a file and PixelCountOfHeader wraps bytes in
 * memory; both hand a Source to Count, which picks the format's reader by the leading bytes. The
 * readers see the data through Source alone, so files and memory share one set of parsers. A
 * result of 0 means that no size was found.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <kiv/ImageSize.h>

namespace kiv {

namespace {

// Bytes at an offset of the photo: from a file by pread, so that a JPEG's
// frame header behind large EXIF blocks costs a few small reads.
class Source {
 public:
  virtual ~Source() = default;
  // How many bytes there were, up to `size`.
  virtual std::size_t ReadUpTo(std::uint64_t offset, unsigned char* bytes,
                               std::size_t size) const = 0;
  // A short read counts as failure, so a reader that checks the result does not go on to bytes
  // that were never filled.
  bool Read(std::uint64_t offset, unsigned char* bytes, std::size_t size) const {
    return ReadUpTo(offset, bytes, size) == size;
  }
};

class MemorySource : public Source {
 public:
  MemorySource(const unsigned char* bytes, std::size_t size) : m_bytes(bytes), m_size(size) {}
  std::size_t ReadUpTo(std::uint64_t offset, unsigned char* bytes,
                       std::size_t size) const override {
    if (offset >= m_size) return 0;
    // Compares with the bytes left instead of adding offset and size, a sum that could wrap; the
    // check above keeps the subtraction from going below zero.
    if (size > m_size - offset) size = static_cast<std::size_t>(m_size - offset);
    std::memcpy(bytes, m_bytes + offset, size);
    return size;
  }

 private:
  const unsigned char* m_bytes;
  std::size_t m_size;
};

class FileSource : public Source {
 public:
  explicit FileSource(int fd) : m_fd(fd) {}
  std::size_t ReadUpTo(std::uint64_t offset, unsigned char* bytes,
                       std::size_t size) const override {
    std::size_t done = 0;
    while (done < size) {
      // pread may give fewer bytes than asked for, so the loop goes on from where it stopped.
      const ssize_t n = pread(m_fd, bytes + done, size - done, static_cast<off_t>(offset + done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

 private:
  int m_fd;
};

// A JPEG rarely has more segments before its frame header than this.
const int kMaxJpegSegments = 1000;

std::uint32_t Big16(const unsigned char* p) { return (p[0] << 8) | p[1]; }
// The top byte is widened before its shift, because 24 places up it could reach the sign bit of an
// int.
std::uint32_t Big32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
std::uint32_t Little16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t Little24(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16); }
std::uint32_t Little32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}

std::uint64_t Png(const Source& source) {
  unsigned char b[24];
  // After the 8-byte signature come the chunk's length at 8, its name at 12, the width at 16 and
  // the height at 20.
  if (!source.Read(0, b, sizeof b) || std::memcmp(b + 12, "IHDR", 4) != 0) return 0;
  return std::uint64_t(Big32(b + 16)) * Big32(b + 20);
}

std::uint64_t Jpeg(const Source& source) {
  std::uint64_t at = 2;
  for (int segment = 0; segment < kMaxJpegSegments; ++segment) {
    unsigned char b[9];
    if (!source.Read(at, b, 4) || b[0] != 0xFF) return 0;
    // Extra FF bytes may pad the space before a marker, so one is skipped at a time.
    if (b[1] == 0xFF) {
      ++at;
      continue;
    }
    const unsigned char marker = b[1];
    // C4, C8 and CC lie among the frame markers but start no frame.
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (!source.Read(at, b, sizeof b)) return 0;
      // Marker, length and a precision byte come first, then the height at 5 and the width at 7.
      return std::uint64_t(Big16(b + 5)) * Big16(b + 7);
    }
    // The length counts its own two bytes but not the marker's: a length of 16 moves on by 18.
    at += 2 + Big16(b + 2);
  }
  return 0;
}

std::uint64_t Netpbm(const Source& source) {
  unsigned char b[256];
  const std::size_t n = source.ReadUpTo(0, b, sizeof b);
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

std::uint64_t Tiff(const Source& source, bool little) {
  auto u16 = [&](const unsigned char* p) { return little ? Little16(p) : Big16(p); };
  auto u32 = [&](const unsigned char* p) { return little ? Little32(p) : Big32(p); };
  unsigned char b[12];
  if (!source.Read(4, b, 4)) return 0;
  const std::uint64_t ifd = u32(b);
  if (!source.Read(ifd, b, 2)) return 0;
  const std::uint32_t count = u16(b);
  std::uint64_t width = 0, height = 0;
  for (std::uint32_t e = 0; e < count && e < 4096; ++e) {
    if (!source.Read(ifd + 2 + 12 * e, b, sizeof b)) break;
    const std::uint32_t tag = u16(b);
    // Type 3 is a 16-bit value at the front of the four-byte field; read whole in a big-endian
    // file, 800 would come out as 800 * 65536.
    const std::uint32_t value = u16(b + 2) == 3 ? u16(b + 8) : u32(b + 8);
    if (tag == 256) width = value;
    if (tag == 257) height = value;
  }
  return width * height;
}

std::uint64_t Webp(const Source& source) {
  unsigned char chunk[18];
  if (!source.Read(12, chunk, sizeof chunk)) return 0;
  if (std::memcmp(chunk, "VP8X", 4) == 0) {
    // Each side is stored less one in 24 bits: 799 and 599 stand for 800 by 600.
    return std::uint64_t(Little24(chunk + 12) + 1) * (Little24(chunk + 15) + 1);
  }
  if (std::memcmp(chunk, "VP8L", 4) == 0) {
    const std::uint32_t bits = Little32(chunk + 9);
    // One word packs both sides, each less one: the width in the low 14 bits, the height in the
    // next 14.
    return std::uint64_t((bits & 0x3FFF) + 1) * (((bits >> 14) & 0x3FFF) + 1);
  }
  if (std::memcmp(chunk, "VP8 ", 4) == 0) {
    // The top two bits of each field are a scaling hint, not part of the size.
    return std::uint64_t(Little16(chunk + 14) & 0x3FFF) * (Little16(chunk + 16) & 0x3FFF);
  }
  return 0;
}

std::uint64_t Count(const Source& source) {
  unsigned char b[12];
  const std::size_t n = source.ReadUpTo(0, b, sizeof b);
  if (n >= 8 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0) return Png(source);
  if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Jpeg(source);
  if (n >= 3 && b[0] == 'P' && (b[1] == '5' || b[1] == '6')) return Netpbm(source);
  if (n >= 4 && (std::memcmp(b, "II*\0", 4) == 0 || std::memcmp(b, "MM\0*", 4) == 0)) {
    return Tiff(source, b[0] == 'I');
  }
  if (n >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0) {
    return Webp(source);
  }
  return 0;
}

}  // namespace

std::uint64_t PixelCountOfHeader(const unsigned char* bytes, std::size_t size) {
  return Count(MemorySource(bytes, size));
}

std::uint64_t PixelCount(const std::string& path) {
  // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  const std::uint64_t pixels = Count(FileSource(fd));
  close(fd);
  return pixels;
}

}  // namespace kiv
