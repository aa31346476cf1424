// Binary PPM (P6) with a maxval of 255, read strictly: three decimal fields
// separated by whitespace or comments, one whitespace byte, then exactly
// width x height x 3 bytes of red, green, blue.
#include <cstdio>
#include <cstring>

#include "ImageCodecs.h"

namespace kiv {

namespace {

// Larger values are only ever "too large"; capping keeps the parse exact.
const std::uint64_t kFieldCap = std::uint64_t(1) << 40;

class HeaderReader {
 public:
  HeaderReader(const unsigned char* data, std::size_t size) : m_data(data), m_size(size), m_at(2) {}

  // Whitespace and comments, then a decimal number; false when there is none.
  bool Field(std::uint64_t* value) {
    const std::size_t before = m_at;
    SkipSpace();
    if (m_at == before || m_at >= m_size || !IsDigit(m_data[m_at])) return false;
    std::uint64_t number = 0;
    while (m_at < m_size && IsDigit(m_data[m_at])) {
      if (number < kFieldCap) number = number * 10 + (m_data[m_at] - '0');
      ++m_at;
    }
    *value = number;
    // Digits up to the end of the data may be the start of a longer number.
    return m_at < m_size;
  }

  // The single whitespace byte that ends the header.
  bool EndOfHeader() {
    if (m_at >= m_size || !IsSpace(m_data[m_at])) return false;
    ++m_at;
    return true;
  }

  std::size_t Offset() const { return m_at; }

 private:
  static bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
  static bool IsSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  }

  void SkipSpace() {
    while (m_at < m_size) {
      if (IsSpace(m_data[m_at])) {
        ++m_at;
      } else if (m_data[m_at] == '#') {
        while (m_at < m_size && m_data[m_at] != '\n') ++m_at;
      } else {
        break;
      }
    }
  }

  const unsigned char* m_data;
  std::size_t m_size;
  std::size_t m_at;
};

}  // namespace

BitmapBuffer* DecodePpm(const unsigned char* data, std::size_t size, std::string* error) {
  HeaderReader header(data, size);
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t maxval = 0;
  const bool complete = header.Field(&width) && header.Field(&height) && header.Field(&maxval);
  if (!complete) {
    *error = header.Offset() >= size ? "truncated PPM data" : "bad PPM header";
    return nullptr;
  }
  if (width == 0 || height == 0 || maxval == 0 || maxval > 65535) {
    *error = "bad PPM header";
    return nullptr;
  }
  if (maxval != 255) {
    *error = "unsupported PPM maxval " + std::to_string(maxval) + " (only 255)";
    return nullptr;
  }
  if (!header.EndOfHeader()) {
    *error = header.Offset() >= size ? "truncated PPM data" : "bad PPM header";
    return nullptr;
  }
  if (width > kMaxBitmapBytes || height > kMaxBitmapBytes ||
      RgbStride(width) * height > kMaxBitmapBytes) {
    *error = "image too large";
    return nullptr;
  }
  if (size - header.Offset() < width * 3 * height) {
    *error = "truncated PPM data";
    return nullptr;
  }
  BitmapBuffer* bitmap = NewRgbBitmap(width, height, error);
  if (bitmap == nullptr) return nullptr;
  unsigned char* rows = bitmap->Lock(0, bitmap->Height());
  const unsigned char* in = data + header.Offset();
  for (unsigned int y = 0; y < bitmap->Height(); ++y) {
    unsigned char* out = rows + static_cast<std::size_t>(y) * bitmap->Stride();
    for (unsigned int x = 0; x < bitmap->Width(); ++x, in += 3, out += 3) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
    }
  }
  bitmap->Unlock(rows);
  return bitmap;
}

}  // namespace kiv
