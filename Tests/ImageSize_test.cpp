/*
 * Feeds hand-built file headers to the pixel counter and compares the result with width times
 * height. The table rows go through Count, which passes raw bytes and their length without
 * touching the disk, while the last test takes the path-based entry point. Both report an unusable
 * picture as 0 pixels.
 */
#include <gtest/gtest.h>

#include <string>

#include <kiv/ImageSize.h>

namespace kiv {
namespace {

std::uint64_t Count(const std::string& header) {
  return PixelCountOfHeader(reinterpret_cast<const unsigned char*>(header.data()), header.size());
}

TEST(ImageSize, HeadersOfEachKind) {
  // Headers with zero bytes give their length explicitly, because a plain literal would end at the
  // first zero; change the length with the bytes. In the PNG row, 0f a0 is 4000 and 0b b8 is 3000.
  // WebP stores each side less one, so 0x63 and 0x31 mean 100 by 50.
  const struct {
    const char* name;
    std::string header;
    // Zero also covers a valid start without both sides: the big-endian TIFF row has a height
    // entry but no width.
    std::uint64_t pixels;
  } cases[] = {
      {"PNG", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x0f\xa0\0\0\x0b\xb8", 24),
       4000ull * 3000},
      // An APP0 block before the frame header.
      {"JPEG", std::string("\xff\xd8\xff\xe0\0\x04xx\xff\xc2\0\x11\x08\x02\x58\x01\x00", 17),
       256ull * 600},
      {"PPM", "P6\n# a comment\n640 480\n255\n", 640ull * 480},
      {"PGM", "P5 7 3 255 ", 21},
      {"TIFF little",
       std::string("II*\0\x08\0\0\0\x02\0\0\x01\x03\0\x01\0\0\0\x10\0\0\0"
                   "\x01\x01\x04\0\x01\0\0\0\x20\0\0\0",
                   34),
       16ull * 32},
      {"TIFF big", std::string("MM\0*\0\0\0\x08\0\x01\x01\x01\0\x04\0\0\0\x01\0\0\0\x09", 22), 0},
      // Counts and offsets in 64 bits; a LONG width and a LONG8 height.
      {"BigTIFF little",
       std::string("II+\0\x08\0\0\0\x10\0\0\0\0\0\0\0"
                   "\x02\0\0\0\0\0\0\0"
                   "\0\x01\x04\0\x01\0\0\0\0\0\0\0\xa0\x0f\0\0\0\0\0\0"
                   "\x01\x01\x10\0\x01\0\0\0\0\0\0\0\xb8\x0b\0\0\0\0\0\0",
                   64),
       4000ull * 3000},
      {"BigTIFF big",
       std::string("MM\0+\0\x08\0\0\0\0\0\0\0\0\0\x10"
                   "\0\0\0\0\0\0\0\x02"
                   "\x01\0\0\x03\0\0\0\0\0\0\0\x01\x02\x80\0\0\0\0\0\0"
                   "\x01\x01\0\x03\0\0\0\0\0\0\0\x01\x01\xe0\0\0\0\0\0\0",
                   64),
       640ull * 480},
      {"WebP VP8X", std::string("RIFF\0\0\0\0WEBPVP8X\x0a\0\0\0\0\0\0\0\x63\0\0\x31\0\0", 30),
       100ull * 50},
      {"WebP VP8L", std::string("RIFF\0\0\0\0WEBPVP8L\0\0\0\0\x2f\x09\xc0\x03\0\0\0\0\0\0", 30),
       10ull * 16},
      {"text", "hello, world", 0},
      {"cut PNG", std::string("\x89PNG\r\n\x1a\n\0\0", 10), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Count(c.header), c.pixels) << c.name;
}

TEST(ImageSize, MissingFileCountsNothing) { EXPECT_EQ(PixelCount("/nowhere/x.png"), 0u); }

}  // namespace
}  // namespace kiv
