/*
 * Converts tag values between the numbers of an ExifTag and the raw bytes of a TIFF field, in
 * either byte order. ExifTypeBytes decides which types are handled, and both directions ask it
 * first. A rational is two 4-byte numbers, numerator then denominator, side by side in m_numbers,
 * so it is never divided and stays exact.
 */
#include "ExifTagBytes.h"

namespace kiv {

namespace {

std::uint64_t Get(const std::string& bytes, std::size_t at, std::size_t size, bool bigEndian) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t shift = 8 * (bigEndian ? size - 1 - i : i);
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the others.
    // Bytes 01 2C read big-endian give 0x012C, 300.
    value |= std::uint64_t(static_cast<unsigned char>(bytes[at + i])) << shift;
  }
  return value;
}

bool Signed(int type) { return type == 8 || type == 9 || type == 10; }

}  // namespace

void AppendTiffNumber(std::uint64_t value, std::size_t size, bool bigEndian, std::string* out) {
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t shift = 8 * (bigEndian ? size - 1 - i : i);
    out->push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

std::size_t ExifTypeBytes(int type) {
  switch (type) {
    case 1:  // BYTE
    case 2:  // ASCII
    case 7:  // UNDEFINED
      return 1;
    case 3:  // SHORT
    case 8:  // SSHORT
      return 2;
    case 4:  // LONG
    case 9:  // SLONG
      return 4;
    case 5:   // RATIONAL
    case 10:  // SRATIONAL
      return 8;
    default: return 0;
  }
}

std::string ExifTagBytes(const ExifTag& tag, bool bigEndian, std::uint32_t* count) {
  const std::size_t size = ExifTypeBytes(tag.m_type);
  std::string bytes;
  *count = 0;
  if (size == 0) return bytes;
  if (size == 1) {
    bytes = tag.m_bytes;
    // The NUL is part of the count: "abc" gives 4.
    if (tag.m_type == 2) bytes.push_back('\0');
    *count = static_cast<std::uint32_t>(bytes.size());
    return bytes;
  }
  const std::size_t part = size == 8 ? 4 : size;
  for (double number : tag.m_numbers) {
    // Goes through a signed integer because converting a negative double straight to unsigned is
    // undefined; -1 as SSHORT becomes FF FF.
    const std::int64_t whole = static_cast<std::int64_t>(number);
    AppendTiffNumber(static_cast<std::uint64_t>(whole), part, bigEndian, &bytes);
  }
  *count = static_cast<std::uint32_t>(bytes.size() / size);
  return bytes;
}

bool ExifTagFromBytes(int number, int type, std::uint32_t count, const std::string& bytes,
                      bool bigEndian, ExifTag* tag) {
  const std::size_t size = ExifTypeBytes(type);
  // Once this holds, Get cannot read past the end, as the length is a whole number of values.
  if (size == 0 || bytes.size() != std::size_t(count) * size) return false;
  tag->m_tag = number;
  tag->m_type = type;
  tag->m_numbers.clear();
  tag->m_bytes.clear();
  if (size == 1) {
    // Text without a NUL is kept whole, since find then returns npos.
    tag->m_bytes = bytes;
    // Text ends at its first NUL.
    if (type == 2) tag->m_bytes = tag->m_bytes.substr(0, tag->m_bytes.find('\0'));
    return true;
  }
  const std::size_t part = size == 8 ? 4 : size;
  for (std::size_t at = 0; at < bytes.size(); at += part) {
    const std::uint64_t value = Get(bytes, at, part, bigEndian);
    const std::uint64_t sign = std::uint64_t(1) << (8 * part - 1);
    const bool negative = Signed(type) && (value & sign) != 0;
    // Undoes two's complement: SSHORT 0xFFFE has its sign bit set, the inverted low bits are 1,
    // plus 1 is 2, hence -2.
    tag->m_numbers.push_back(negative ? -static_cast<double>((~value & (sign - 1)) + 1)
                                      : static_cast<double>(value));
    // Offsets 4, 12 and so on hold denominators. On this failure `tag` is already partly filled,
    // so use it only after true.
    if (size == 8 && at % 8 == 4 && value == 0) return false;
  }
  return true;
}

}  // namespace kiv
