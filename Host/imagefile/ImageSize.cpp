/*
 * Finds how many pixels an image has from its header alone, without decoding it. Count reads the
 * signature through a HeaderBytes, which stands for either a memory block or an open file, looks
 * up the kind and lets that kind's size function find the two sides. Each size function reads
 * fields at offsets set by its format, and those that walk segments, entries or boxes do so under
 * a fixed limit, so a damaged file cannot keep them busy for long. A result of 0 means that the
 * size is not known.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "HeaderBytes.h"
#include "MediaBoxes.h"
#include <kiv/ImageKinds.h>
#include <kiv/ImageSize.h>

namespace kiv {

namespace {

// Borrows the block, which must outlive the object.
class MemoryBytes : public HeaderBytes {
 public:
  MemoryBytes(const unsigned char* bytes, std::size_t size) : m_bytes(bytes), m_size(size) {}
  std::size_t ReadUpTo(std::uint64_t offset, unsigned char* bytes,
                       std::size_t size) const override {
    // Tested first so that the subtraction below cannot wrap. With 100 bytes held, a read of 24 at
    // offset 90 is cut to 10, and one at offset 100 gives 0.
    if (offset >= m_size) return 0;
    if (size > m_size - offset) size = static_cast<std::size_t>(m_size - offset);
    std::memcpy(bytes, m_bytes + offset, size);
    return size;
  }

 private:
  const unsigned char* m_bytes;
  std::size_t m_size;
};

// Borrows the descriptor and does not close it. Reading with pread leaves the file position alone.
class FileBytes : public HeaderBytes {
 public:
  explicit FileBytes(int fd) : m_fd(fd) {}
  std::size_t ReadUpTo(std::uint64_t offset, unsigned char* bytes,
                       std::size_t size) const override {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = pread(m_fd, bytes + done, size - done, static_cast<off_t>(offset + done));
      // pread may return less than asked for, hence the loop. The end of the file and an error
      // both stop it, and the caller sees just a smaller count.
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
// Nor a TIFF directory more entries.
const std::uint64_t kMaxTiffEntries = 4096;

// Nor a HEIF file's item property associations more entries.
const std::uint64_t kMaxAssociations = 65536;

std::uint32_t Big16(const unsigned char* p) { return (p[0] << 8) | p[1]; }
// The top byte is widened to unsigned before its shift, since a value of 0x80 or more moved up 24
// bits does not fit a signed int.
std::uint32_t Big32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
std::uint64_t Big64(const unsigned char* p) {
  return (std::uint64_t(Big32(p)) << 32) | Big32(p + 4);
}
std::uint32_t Little16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t Little24(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16); }
std::uint32_t Little32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint64_t Little64(const unsigned char* p) {
  return Little32(p) | (std::uint64_t(Little32(p + 4)) << 32);
}

// The sides are written even when the answer is false, so callers must go by the return value.
bool Sized(std::uint64_t w, std::uint64_t h, std::uint64_t* width, std::uint64_t* height) {
  *width = w;
  *height = h;
  return w != 0 && h != 0;
}

std::uint64_t Count(const HeaderBytes& header) {
  unsigned char signature[kImageSignatureBytes];
  // A file shorter than the longest signature can still be recognised, so the bytes that are there
  // are passed on with their count.
  const std::size_t n = header.ReadUpTo(0, signature, sizeof signature);
  const ImageKind* kind = ImageKindOfBytes(signature, n);
  std::uint64_t width = 0, height = 0;
  if (kind == nullptr || !kind->m_size(header, &width, &height)) return 0;
  return width * height;
}

}  // namespace

bool PngSize(const HeaderBytes& header, std::uint64_t* width, std::uint64_t* height) {
  unsigned char b[24];
  // The signature takes 8 bytes and the chunk length 4, so the type of the first chunk is at 12,
  // its width at 16 and its height at 20.
  if (!header.Read(0, b, sizeof b) || std::memcmp(b + 12, "IHDR", 4) != 0) return false;
  return Sized(Big32(b + 16), Big32(b + 20), width, height);
}

bool JpegSize(const HeaderBytes& header, std::uint64_t* width, std::uint64_t* height) {
  // Past the two-byte start marker.
  std::uint64_t at = 2;
  for (int segment = 0; segment < kMaxJpegSegments; ++segment) {
    unsigned char b[9];
    if (!header.Read(at, b, 4) || b[0] != 0xFF) return false;
    // Any number of 0xFF fill bytes may precede a marker. Moving on by one makes the second 0xFF
    // the start of the next try, which counts against the segment limit too.
    if (b[1] == 0xFF) {
      ++at;
      continue;
    }
    const unsigned char marker = b[1];
    // The frame headers are C0 to CF, except for C4 (Huffman tables), C8 (reserved) and CC
    // (arithmetic conditioning).
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // Only 4 bytes were read so far. The full 9 reach past the length and the precision byte to
      // the height at 5 and the width at 7.
      if (!header.Read(at, b, sizeof b)) return false;
      return Sized(Big16(b + 7), Big16(b + 5), width, height);
    }
    // The length counts its own two bytes but not the marker's: FF E0 00 10 at offset 2 leads to 2
    // + 2 + 16 = 20.
    at += 2 + Big16(b + 2);
  }
  return false;
}

bool NetpbmSize(const HeaderBytes& header, std::uint64_t* width, std::uint64_t* height) {
  unsigned char b[256];
  const std::size_t n = header.ReadUpTo(0, b, sizeof b);
  std::uint64_t values[2] = {0, 0};
  // Past the two characters of the magic number. From "P6", a comment line and "640 480", the loop
  // takes 640 and then 480.
  std::size_t i = 2;
  for (int k = 0; k < 2; ++k) {
    while (i < n && (std::strchr(" \t\r\n", b[i]) != nullptr || b[i] == '#')) {
      if (b[i] == '#') {
        while (i < n && b[i] != '\n') ++i;
      } else {
        ++i;
      }
    }
    // Also the way out when comments fill all of the bytes read.
    if (i >= n || b[i] < '0' || b[i] > '9') return false;
    // The limit is tested before each digit is added, so a value ends at 21474836479 at most and
    // cannot overflow 64 bits.
    while (i < n && b[i] >= '0' && b[i] <= '9' && values[k] < (1u << 31)) {
      values[k] = values[k] * 10 + (b[i++] - '0');
    }
  }
  return Sized(values[0], values[1], width, height);
}

bool TiffSize(const HeaderBytes& header, std::uint64_t* width, std::uint64_t* height) {
  unsigned char b[20];
  if (!header.Read(0, b, 8)) return false;
  const bool little = b[0] == 'I';
  auto u16 = [&](const unsigned char* p) { return little ? Little16(p) : Big16(p); };
  auto u32 = [&](const unsigned char* p) { return little ? Little32(p) : Big32(p); };
  auto u64 = [&](const unsigned char* p) { return little ? Little64(p) : Big64(p); };
  // BigTIFF (version 43) counts and offsets in 64 bits, with 20-byte entries.
  const bool big = u16(b + 2) == 43;
  // The BigTIFF header is 16 bytes long, with the directory's offset in the second half.
  if (big && !header.Read(8, b + 8, 8)) return false;
  const std::uint64_t ifd = big ? u64(b + 8) : u32(b + 4);
  const std::size_t countBytes = big ? 8 : 2;
  const std::size_t entryBytes = big ? 20 : 12;
  // Tag and type take 2 bytes each, then comes a count of 4 bytes, or 8 in BigTIFF, and the value
  // after it.
  const std::size_t valueAt = big ? 12 : 8;
  if (!header.Read(ifd, b, countBytes)) return false;
  const std::uint64_t count = big ? u64(b) : u16(b);
  std::uint64_t w = 0, h = 0;
  for (std::uint64_t e = 0; e < count && e < kMaxTiffEntries; ++e) {
    // A directory cut short still counts if both sides came before the cut; otherwise one is still
    // 0 and Sized refuses it.
    if (!header.Read(ifd + countBytes + entryBytes * e, b, entryBytes)) break;
    const std::uint32_t tag = u16(b);
    const std::uint32_t type = u16(b + 2);
    const unsigned char* field = b + valueAt;
    // A 16-bit value (type 3) fills only the first two bytes of its field. Big-endian 02 80 00 00
    // is 640, but read as 32 bits it would be 41943040.
    const std::uint64_t value = type == 3 ? u16(field) : type == 16 ? u64(field) : u32(field);
    if (tag == 256) w = value;
    if (tag == 257) h = value;
  }
  return Sized(w, h, width, height);
}

bool WebpSize(const HeaderBytes& header, std::uint64_t* width, std::uint64_t* height) {
  unsigned char chunk[18];
  // The first chunk follows the 12-byte RIFF header. Its type and length take 8 bytes, so its
  // payload starts at chunk + 8.
  if (!header.Read(12, chunk, sizeof chunk)) return false;
  if (std::memcmp(chunk, "VP8X", 4) == 0) {
    // Both sides are stored less one: 639 stands for 640.
    return Sized(Little24(chunk + 12) + 1, Little24(chunk + 15) + 1, width, height);
  }
  if (std::memcmp(chunk, "VP8L", 4) == 0) {
    // A signature byte comes first, then two 14-bit sides packed together, each less one.
    const std::uint32_t bits = Little32(chunk + 9);
    return Sized((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1, width, height);
  }
  if (std::memcmp(chunk, "VP8 ", 4) == 0) {
    // The sides follow a 3-byte frame tag and a 3-byte start code. The top two bits of each are a
    // scaling hint, and nothing is added here, so a stored 0 is refused.
    return Sized(Little16(chunk + 14) & 0x3FFF, Little16(chunk + 16) & 0x3FFF, width, height);
  }
  return false;
}

namespace {

// The property indices (1-based) of item `item` in an ipma box.
bool ItemProperties(const HeaderBytes& header, const Box& ipma, std::uint32_t item,
                    std::uint32_t* indices, int most, int* count) {
  unsigned char b[8];
  if (!header.Read(ipma.m_start, b, 8)) return false;
  const unsigned version = b[0];
  // The lowest flag bit says whether an association takes two bytes or one.
  const bool wide = (b[3] & 1) != 0;
  const std::uint64_t entries = Big32(b + 4);
  std::uint64_t at = ipma.m_start + 8;
  for (std::uint64_t e = 0; e < entries && e < kMaxAssociations; ++e) {
    const std::size_t idBytes = version < 1 ? 2 : 4;
    if (!header.Read(at, b, idBytes + 1)) return false;
    const std::uint32_t id = version < 1 ? Big16(b) : Big32(b);
    const unsigned associations = b[idBytes];
    at += idBytes + 1;
    const std::size_t each = wide ? 2 : 1;
    if (id == item) {
      *count = 0;
      for (unsigned a = 0; a < associations && *count < most; ++a, at += each) {
        if (!header.Read(at, b, each)) return false;
        // The top bit marks a property as essential and is no part of the index: 0x83 is property
        // 3.
        indices[(*count)++] = wide ? Big16(b) & 0x7FFF : b[0] & 0x7F;
      }
      return true;
    }
    // Another item's associations are stepped over unread.
    at += each * associations;
  }
  return false;
}

}  // namespace

bool HeifSize(const HeaderBytes& header, std::uint64_t* width, std::uint64_t* height) {
  // HeaderBytes does not tell the file's size, so a bound no file reaches takes its place. It is
  // half the 64-bit range, so small additions to it cannot wrap.
  const std::uint64_t end = ~std::uint64_t(0) >> 1;
  Box meta, pitm, iprp, ipco, ipma;
  unsigned char b[12];
  // meta and pitm are full boxes: version and flags first.
  if (!FindBox(header, 0, end, "meta", &meta) ||
      !FindBox(header, meta.m_start + 4, meta.m_end, "pitm", &pitm) ||
      !FindBox(header, meta.m_start + 4, meta.m_end, "iprp", &iprp) ||
      !FindBox(header, iprp.m_start, iprp.m_end, "ipco", &ipco) ||
      !FindBox(header, iprp.m_start, iprp.m_end, "ipma", &ipma) ||
      !header.Read(pitm.m_start, b, 8)) {
    return false;
  }
  // Only the primary item counts, as thumbnails and tiles have sizes of their own. Its id has 16
  // bits in version 0 and 32 in later ones.
  const std::uint32_t primary = b[0] == 0 ? Big16(b + 4) : Big32(b + 4);
  std::uint32_t indices[64];
  int count = 0;
  if (!ItemProperties(header, ipma, primary, indices, 64, &count)) return false;
  for (int i = 0; i < count; ++i) {
    Box property;
    std::uint64_t at = ipco.m_start;
    bool found = true;
    // An index is a position among the boxes of ipco, so they are walked from the first each time:
    // index 3 reads three boxes and leaves the third in `property`.
    for (std::uint32_t k = 1; k <= indices[i] && found; ++k) {
      found = ReadBox(header, at, ipco.m_end, &property);
      at = property.m_end;
    }
    // Index 0 means no property. The walk then reads no box, so `property` must not be looked at.
    if (found && indices[i] > 0 && std::memcmp(property.m_type, "ispe", 4) == 0 &&
        header.Read(property.m_start, b, 12)) {
      // The version and flags take the first 4 bytes.
      return Sized(Big32(b + 4), Big32(b + 8), width, height);
    }
  }
  return false;
}

namespace {

// The bits of a JPEG XL header, least significant first.
class BitReader {
 public:
  BitReader(const unsigned char* bytes, std::size_t size) : m_bytes(bytes), m_size(size) {}
  // From a byte 0x05, Bits(1) gives 1 and then Bits(3) gives 2. Past the end it gives 0 and sets
  // m_short, which stays set, so a caller can read several fields and test Short() once.
  std::uint32_t Bits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i, ++m_at) {
      const std::size_t byte = m_at / 8;
      if (byte >= m_size) {
        m_short = true;
        return 0;
      }
      value |= std::uint32_t((m_bytes[byte] >> (m_at % 8)) & 1) << i;
    }
    return value;
  }
  bool Short() const { return m_short; }

 private:
  const unsigned char* m_bytes;
  std::size_t m_size;
  std::size_t m_at = 0;
  bool m_short = false;
};

// A side of the size header: 9, 13, 18 or 30 bits, plus one.
std::uint64_t JxlSide(BitReader* bits) {
  static const int kWidths[4] = {9, 13, 18, 30};
  // The 2-bit selector can only be 0 to 3, and is 0 when the bytes run out, so it stays within the
  // table.
  return std::uint64_t(bits->Bits(kWidths[bits->Bits(2)])) + 1;
}

// Where the codestream starts: at 0, or in the container's first jxlc or
// jxlp box (after its 4-byte index).
bool JxlCodestream(const HeaderBytes& header, std::uint64_t* at) {
  unsigned char b[2];
  if (!header.Read(0, b, 2)) return false;
  if (b[0] == 0xFF && b[1] == 0x0A) {
    *at = 0;
    return true;
  }
  const std::uint64_t end = ~std::uint64_t(0) >> 1;
  Box box;
  std::uint64_t next = 0;
  // A box that cannot be read ends the walk, as does the limit on their number.
  for (int i = 0; i < kMaxBoxes && ReadBox(header, next, end, &box); ++i) {
    if (std::memcmp(box.m_type, "jxlc", 4) == 0) {
      *at = box.m_start;
      return true;
    }
    if (std::memcmp(box.m_type, "jxlp", 4) == 0) {
      *at = box.m_start + 4;
      return true;
    }
    next = box.m_end;
  }
  return false;
}

}  // namespace

bool JxlSize(const HeaderBytes& header, std::uint64_t* width, std::uint64_t* height) {
  std::uint64_t at = 0;
  unsigned char b[12];
  if (!JxlCodestream(header, &at) || !header.Read(at, b, sizeof b) || b[0] != 0xFF ||
      b[1] != 0x0A) {
    return false;
  }
  // The 10 bytes after the signature are enough: the longest size header takes 1 + 32 + 3 + 32 =
  // 68 bits.
  BitReader bits(b + 2, sizeof b - 2);
  // The small form stores both sides in units of 8, from 8 to 256.
  const bool small = bits.Bits(1) != 0;
  const std::uint64_t h = small ? (std::uint64_t(bits.Bits(5)) + 1) * 8 : JxlSide(&bits);
  const std::uint32_t ratio = bits.Bits(3);
  static const std::uint64_t kRatios[8][2] = {{1, 1}, {1, 1},  {12, 10}, {4, 3},
                                              {3, 2}, {16, 9}, {5, 4},   {2, 1}};
  // A height of 1080 with ratio 5 gives 1080 * 16 / 9 = 1920. For ratio 0 the result is only a
  // filler, and the width is read next.
  std::uint64_t w = h * kRatios[ratio][0] / kRatios[ratio][1];
  // The width follows the ratio in the stream, so these reads must keep their order.
  if (ratio == 0) w = small ? (std::uint64_t(bits.Bits(5)) + 1) * 8 : JxlSide(&bits);
  if (bits.Short()) return false;
  return Sized(w, h, width, height);
}

std::uint64_t PixelCountOfHeader(const unsigned char* bytes, std::size_t size) {
  return Count(MemoryBytes(bytes, size));
}

std::uint64_t PixelCount(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe. A pipe
  // cannot be read at an offset, so it ends as 0.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  const std::uint64_t pixels = Count(FileBytes(fd));
  close(fd);
  return pixels;
}

}  // namespace kiv
