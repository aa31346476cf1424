// Binary Netpbm: P6 (colour) and P5 (grey), read strictly: three decimal
// fields separated by whitespace or comments, one whitespace byte, then the
// samples, one byte each up to a maxval of 255 and two (most significant
// first) above, scaled to 8 bits by rounding.
#include <algorithm>
#include <memory>
#include <vector>

#include "ImageCodecs.h"

namespace kiv {

namespace {

// Larger values are only ever "too large"; capping keeps the parse exact.
const std::uint64_t kFieldCap = std::uint64_t(1) << 40;
const std::size_t kHeaderBlock = 4096;

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads the header byte by byte from the source's blocks, so that the
// samples start exactly where the header ends.
class HeaderReader {
 public:
  explicit HeaderReader(ImageSource& source) : m_source(source) {}

  // Whitespace and comments, then a decimal number; false when there is none.
  bool Field(std::uint64_t* value) {
    bool spaced = false;
    for (;;) {
      if (!Peek()) return false;
      if (IsSpace(m_byte)) {
        spaced = true;
        Take();
      } else if (m_byte == '#') {
        spaced = true;
        while (Peek() && m_byte != '\n') Take();
      } else {
        break;
      }
    }
    if (!spaced || !IsDigit(m_byte)) return false;
    std::uint64_t number = 0;
    while (Peek() && IsDigit(m_byte)) {
      if (number < kFieldCap) number = number * 10 + (m_byte - '0');
      Take();
    }
    *value = number;
    // Digits up to the end of the data may be the start of a longer number.
    return !m_ended;
  }

  // The single whitespace byte that ends the header.
  bool EndOfHeader() {
    if (!Peek() || !IsSpace(m_byte)) return false;
    Take();
    return true;
  }

  bool Ended() const { return m_ended; }

  // Where the samples start: the source is moved back there.
  void Finish() { m_source.Seek(m_start + m_at); }

 private:
  bool Peek() {
    if (m_at == m_length) {
      m_start += m_length;
      m_at = 0;
      m_bytes = m_source.Next(kHeaderBlock, &m_length);
      if (m_length == 0) {
        m_ended = true;
        return false;
      }
    }
    m_byte = m_bytes[m_at];
    return true;
  }
  void Take() { ++m_at; }

  ImageSource& m_source;
  const unsigned char* m_bytes = nullptr;
  std::size_t m_length = 0;
  std::size_t m_at = 0;
  std::uint64_t m_start = 2;  // after the magic number
  unsigned char m_byte = 0;
  bool m_ended = false;
};

}  // namespace

BitmapBuffer* DecodePpm(ImageSource& source, ImageMetadata*, std::string* error) {
  unsigned char magic[2] = {0, 0};
  source.Read(magic, sizeof magic);
  const unsigned int channels = magic[1] == '5' ? 1 : 3;
  HeaderReader header(source);
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t maxval = 0;
  const bool complete = header.Field(&width) && header.Field(&height) && header.Field(&maxval);
  const char* fault = nullptr;
  if (!complete) {
    fault = "bad PPM header";
  } else if (width == 0 || height == 0 || maxval == 0 || maxval > 65535) {
    fault = "bad PPM header";
  } else if (!header.EndOfHeader()) {
    fault = "bad PPM header";
  }
  if (fault != nullptr) {
    *error = header.Ended() ? "truncated PPM data" : fault;
    return nullptr;
  }
  const unsigned int sampleBytes = maxval > 255 ? 2 : 1;
  // One row of samples is read at a time.
  if (!FitsMemoryCap(width, height, width * channels * sampleBytes)) {
    *error = "image too large";
    return nullptr;
  }
  header.Finish();
  if (source.Size() - source.Position() < width * height * channels * sampleBytes) {
    *error = "truncated PPM data";
    return nullptr;
  }
  std::vector<unsigned char> scale(maxval + 1);
  for (std::uint64_t v = 0; v <= maxval; ++v) scale[v] = (v * 255 * 2 + maxval) / (2 * maxval);
  BitmapBuffer* bitmap = NewRgbBitmap(width, height, error);
  if (bitmap == nullptr) return nullptr;
  std::unique_ptr<BitmapBuffer> owner(bitmap);
  std::vector<unsigned char> samples(width * channels * sampleBytes);
  unsigned char* rows = bitmap->Lock(0, bitmap->Height());
  bool ok = true;
  for (unsigned int y = 0; ok && y < bitmap->Height(); ++y) {
    ok = source.Read(samples.data(), samples.size()) == samples.size();
    unsigned char* out = rows + static_cast<std::size_t>(y) * bitmap->Stride();
    const unsigned char* in = samples.data();
    for (unsigned int x = 0; ok && x < bitmap->Width(); ++x, out += 3) {
      unsigned char value[3];
      for (unsigned int c = 0; c < channels; ++c, in += sampleBytes) {
        const unsigned int sample = sampleBytes == 2 ? in[0] << 8 | in[1] : in[0];
        // Samples above maxval break the format's rule; they count as maxval.
        value[c] = scale[std::min<std::uint64_t>(sample, maxval)];
      }
      if (channels == 1) value[1] = value[2] = value[0];
      out[0] = value[2];
      out[1] = value[1];
      out[2] = value[0];
    }
  }
  bitmap->Unlock(rows);
  if (!ok) {
    *error = "truncated PPM data";
    return nullptr;
  }
  return owner.release();
}

}  // namespace kiv
