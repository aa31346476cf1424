#include "JpegStrips.h"

namespace kiv {

namespace {

const unsigned char kMarker = 0xFF;
const unsigned char kStartOfImage = 0xD8;
const unsigned char kEndOfImage = 0xD9;
const unsigned char kStartOfScan = 0xDA;
const unsigned char kFirstRestart = 0xD0;
const unsigned char kBaseline = 0xC0;
const unsigned char kExtendedHuffman = 0xC1;

unsigned char At(const std::string& bytes, std::size_t i) {
  return static_cast<unsigned char>(bytes[i]);
}

// The offset of the first segment of type `wanted` (SOF0 or SOF1 for the
// frame) before `end`, and in *after the offset after it; 0 when none.
std::size_t FindSegment(const std::string& file, std::size_t end, unsigned char wanted,
                        std::size_t* after) {
  std::size_t at = 2;
  while (at + 4 <= end && At(file, at) == kMarker) {
    const unsigned char type = At(file, at + 1);
    const std::size_t length = std::size_t(At(file, at + 2)) << 8 | At(file, at + 3);
    if (length < 2 || at + 2 + length > file.size()) return 0;
    if (type == wanted || (wanted == kBaseline && type == kExtendedHuffman)) {
      *after = at + 2 + length;
      return at;
    }
    at += 2 + length;
  }
  return 0;
}

}  // namespace

bool FindJpegStripData(const std::string& file, JpegStripData* where) {
  if (file.size() < 4 || At(file, 0) != kMarker || At(file, 1) != kStartOfImage ||
      At(file, file.size() - 2) != kMarker || At(file, file.size() - 1) != kEndOfImage)
    return false;
  std::size_t dataStart = 0;
  if (FindSegment(file, file.size(), kStartOfScan, &dataStart) == 0) return false;
  where->m_headerEnd = dataStart;
  where->m_dataEnd = file.size() - 2;
  return dataStart <= where->m_dataEnd;
}

bool SetJpegHeight(std::string* header, unsigned int height) {
  std::size_t after = 0;
  const std::size_t frame = FindSegment(*header, header->size(), kBaseline, &after);
  // Marker, length, precision, then the height.
  if (frame == 0 || frame + 7 > after) return false;
  (*header)[frame + 5] = static_cast<char>(height >> 8);
  (*header)[frame + 6] = static_cast<char>(height & 0xFF);
  return true;
}

unsigned char RenumberJpegRestarts(std::string* file, std::size_t from, std::size_t to,
                                   std::size_t before) {
  // In entropy-coded data a 0xFF byte is followed by 0 (stuffing) or by a
  // marker, and the only markers there are restart markers.
  for (std::size_t i = from; i + 1 < to; ++i) {
    if (At(*file, i) != kMarker) continue;
    const unsigned char next = At(*file, i + 1);
    if (next >= kFirstRestart && next < kFirstRestart + 8) {
      (*file)[i + 1] = static_cast<char>(kFirstRestart + (next - kFirstRestart + before) % 8);
    }
    ++i;
  }
  return static_cast<unsigned char>(kFirstRestart + (before + 7) % 8);
}

}  // namespace kiv
