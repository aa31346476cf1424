/*
 * Patches and extracts EXIF blocks byte by byte: one function walks the first TIFF directory to
 * overwrite the orientation value, the other cuts the block out of a box that puts an offset
 * before it.
 */
#include "UprightExif.h"

#include <cstdint>

namespace kiv {

namespace {

const unsigned int kOrientationTag = 0x0112;
const unsigned int kShortType = 3;

}  // namespace

void MarkExifUpright(std::string* exif) {
  std::string& block = *exif;
  if (block.size() < 8) return;
  const bool little = block.compare(0, 4, "II*\0", 4) == 0;
  if (!little && block.compare(0, 4, "MM\0*", 4) != 0) return;
  auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(block[at] & 0xFF); };
  auto u16 = [&](std::size_t at) {
    return little ? byte(at) | byte(at + 1) << 8 : byte(at) << 8 | byte(at + 1);
  };
  auto u32 = [&](std::size_t at) {
    return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  };
  // Held in 64 bits so that adding entry offsets to a value near 0xFFFFFFFF cannot wrap past the
  // bounds checks.
  const std::uint64_t ifd = u32(4);
  if (ifd + 2 > block.size()) return;
  const std::uint64_t count = u16(static_cast<std::size_t>(ifd));
  for (std::uint64_t entry = 0; entry < count; ++entry) {
    const std::uint64_t at = ifd + 2 + entry * 12;
    if (at + 12 > block.size()) return;
    const std::size_t field = static_cast<std::size_t>(at);
    if (u16(field) != kOrientationTag) continue;
    if (u16(field + 2) != kShortType || u32(field + 4) != 1) return;
    // A single short sits in the entry's own value field, so 1 is stored as 01 00 little-endian or
    // 00 01 big-endian.
    block[field + (little ? 8 : 9)] = 1;
    block[field + (little ? 9 : 8)] = 0;
    return;
  }
}

std::string ExifFromOffsetBox(const unsigned char* data, std::size_t size) {
  if (size < 4) return std::string();
  const std::uint64_t offset =
      std::uint64_t(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3];
  // With size 10, offset 6 gives an empty block and 7 is rejected.
  if (offset > size - 4) return std::string();
  return std::string(reinterpret_cast<const char*>(data) + 4 + offset,
                     size - 4 - static_cast<std::size_t>(offset));
}

}  // namespace kiv
