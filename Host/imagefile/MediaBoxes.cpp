/*
 * Walks the boxes of a media file through HeaderBytes, reading their headers and not their
 * payloads. ReadBox decodes one header and checks its bounds, FindBox steps from box to box with
 * it, and HeifItemCount searches twice, first for meta and then inside it for iinf.
 */
#include "MediaBoxes.h"

#include <cstring>

namespace kiv {

namespace {

std::uint32_t Big16(const unsigned char* p) { return (p[0] << 8) | p[1]; }
std::uint32_t Big32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
std::uint64_t Big64(const unsigned char* p) {
  return (std::uint64_t(Big32(p)) << 32) | Big32(p + 4);
}

}  // namespace

bool ReadBox(const HeaderBytes& header, std::uint64_t at, std::uint64_t end, Box* box) {
  unsigned char b[16];
  if (at + 8 > end || !header.Read(at, b, 8)) return false;
  std::uint64_t size = Big32(b);
  std::uint64_t start = at + 8;
  // Size 1 means a 64-bit size follows, making the header 16 bytes; size 0 means the box runs to
  // `end`.
  if (size == 1) {
    if (!header.Read(at + 8, b + 8, 8)) return false;
    size = Big64(b + 8);
    start += 8;
  } else if (size == 0) {
    size = end - at;
  }
  // A size smaller than its own header is refused, so FindBox always moves forward.
  if (size < start - at || size > end - at) return false;
  std::memcpy(box->m_type, b + 4, 4);
  box->m_start = start;
  box->m_end = at + size;
  return true;
}

bool FindBox(const HeaderBytes& header, std::uint64_t start, std::uint64_t end, const char* type,
             Box* found) {
  std::uint64_t at = start;
  for (int i = 0; i < kMaxBoxes && ReadBox(header, at, end, found); ++i) {
    if (std::memcmp(found->m_type, type, 4) == 0) return true;
    at = found->m_end;
  }
  return false;
}

bool HeifItemCount(const HeaderBytes& header, std::uint64_t* count) {
  // Half the 64-bit range, so that `at + 8` cannot wrap.
  const std::uint64_t end = ~std::uint64_t(0) >> 1;
  Box meta, iinf;
  unsigned char b[8];
  // Full boxes: version and flags first; iinf's count is 16 bits in
  // version 0, 32 after.
  if (!FindBox(header, 0, end, "meta", &meta) ||
      !FindBox(header, meta.m_start + 4, meta.m_end, "iinf", &iinf) ||
      !header.Read(iinf.m_start, b, 8)) {
    return false;
  }
  *count = b[0] == 0 ? Big16(b + 4) : Big32(b + 4);
  return true;
}

}  // namespace kiv
