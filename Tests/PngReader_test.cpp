// The PNG reader's libdeflate way against libpng's own reading of the same
// files: files that libpng writes here (every common colour type and depth,
// each filter type alone and all of them, image data in many chunks,
// metadata before and after it), which must give the same pixels and
// metadata; the kinds and damages left to libpng, which the fast way must
// decline so that the result is libpng's.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ImageCodecs.h"
#include "ImageSource.h"
#include "PngUnfilter.h"
#include <kiv/CpuFeatures.h>

namespace {

struct Kind {
  const char* label;
  int colour;
  int depth;
  int filters;  // PNG_FILTER_* flags
  int interlace;
  bool smallChunks;  // image data in many IDAT chunks
  bool metadata;
};

void Append(png_structp png, png_bytep data, png_size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), size);
}

void Flush(png_structp) {}

// A file of `kind`: noise over gradients; 16-bit samples over their whole
// range, so that every rounding to 8 bits is met.
std::string MakePng(const Kind& kind, unsigned int width, unsigned int height, unsigned seed) {
  std::string file;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::string();
  }
  png_set_write_fn(png, &file, Append, Flush);
  png_set_IHDR(png, info, width, height, kind.depth, kind.colour, kind.interlace,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, 0, kind.filters);
  if (kind.smallChunks) png_set_compression_buffer_size(png, 97);
  std::vector<png_text> texts;
  if (kind.metadata) {
    // The least profile libpng accepts: a header, no tags.
    std::vector<png_byte> profile(132, 0);
    const auto put = [&](std::size_t at, const char* text) { std::memcpy(&profile[at], text, 4); };
    profile[3] = 132;
    profile[8] = 2;  // version 2.1
    profile[9] = 0x10;
    put(12, "mntr");
    put(16, "RGB ");
    put(20, "XYZ ");
    put(36, "acsp");
    const png_byte d50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
    std::memcpy(&profile[68], d50, 12);
    png_set_iCCP(png, info, "ICC profile", 0, profile.data(), 132);
    png_set_pHYs(png, info, 11811, 11811, PNG_RESOLUTION_METER);
    static const png_byte exif[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
    png_set_eXIf_1(png, info, sizeof exif, const_cast<png_bytep>(exif));
  }
  if (kind.colour == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[16];
    for (int i = 0; i < 16; ++i)
      palette[i] = {static_cast<png_byte>(i * 16), static_cast<png_byte>(255 - i * 7),
                    static_cast<png_byte>(i * i)};
    png_set_PLTE(png, info, palette, 16);
  }
  png_write_info(png, info);
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  std::vector<png_byte> rows(rowBytes * height);
  std::mt19937 random(seed);
  for (unsigned int y = 0; y < height; ++y)
    for (std::size_t i = 0; i < rowBytes; ++i) {
      const unsigned smooth = static_cast<unsigned>(i * 255 / rowBytes + y * 3);
      png_byte value = static_cast<png_byte>(smooth + random() % 9);
      if (y % 3 == 0) value = static_cast<png_byte>(random());
      // Palette indices within the 16 colours.
      if (kind.colour == PNG_COLOR_TYPE_PALETTE) value = static_cast<png_byte>(random() % 16);
      rows[y * rowBytes + i] = value;
    }
  std::vector<png_bytep> pointers(height);
  for (unsigned int y = 0; y < height; ++y) pointers[y] = &rows[y * rowBytes];
  png_write_image(png, pointers.data());
  if (kind.metadata) {
    // XMP after the image data, where libpng's reading finds it at the end.
    png_text xmp;
    std::memset(&xmp, 0, sizeof xmp);
    xmp.compression = PNG_ITXT_COMPRESSION_zTXt;
    xmp.key = const_cast<char*>("XML:com.adobe.xmp");
    xmp.text = const_cast<char*>("<x:xmpmeta xmlns:x='adobe:ns:meta/'>after</x:xmpmeta>");
    png_set_text(png, info, &xmp, 1);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return file;
}

struct Result {
  bool ok = false;
  std::string error;
  unsigned int width = 0, height = 0;
  std::vector<unsigned char> pixels;
  kiv::ImageMetadata metadata;
};

Result Take(kiv::BitmapBuffer* decoded, const kiv::ImageMetadata& metadata, std::string error) {
  std::unique_ptr<kiv::BitmapBuffer> bitmap(decoded);
  Result result;
  result.ok = bitmap != nullptr;
  result.error = error;
  result.metadata = metadata;
  if (bitmap == nullptr) return result;
  result.width = bitmap->Width();
  result.height = bitmap->Height();
  const unsigned char* rows = bitmap->Lock(0, bitmap->Height());
  for (unsigned int y = 0; y < bitmap->Height(); ++y)
    result.pixels.insert(result.pixels.end(), rows + std::size_t(y) * bitmap->Stride(),
                         rows + std::size_t(y) * bitmap->Stride() + 3 * bitmap->Width());
  bitmap->Unlock(rows);
  return result;
}

Result WithLibpng(const std::string& file) {
  kiv::ImageSource source(reinterpret_cast<const unsigned char*>(file.data()), file.size());
  kiv::ImageMetadata metadata;
  std::string error;
  kiv::BitmapBuffer* bitmap = kiv::DecodePngWithLibpng(source, &metadata, &error);
  return Take(bitmap, metadata, error);
}

Result Fast(const std::string& file) {
  kiv::ImageSource source(reinterpret_cast<const unsigned char*>(file.data()), file.size());
  kiv::ImageMetadata metadata;
  return Take(kiv::DecodeCommonPng(source, &metadata), metadata, std::string());
}

Result Either(const std::string& file) {
  kiv::ImageSource source(reinterpret_cast<const unsigned char*>(file.data()), file.size());
  kiv::ImageMetadata metadata;
  std::string error;
  kiv::BitmapBuffer* bitmap = kiv::DecodePng(source, &metadata, &error);
  return Take(bitmap, metadata, error);
}

void ExpectSame(const Result& a, const Result& b) {
  EXPECT_EQ(a.ok, b.ok);
  EXPECT_EQ(a.error, b.error);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_TRUE(a.pixels == b.pixels);
  EXPECT_EQ(a.metadata.m_icc, b.metadata.m_icc);
  EXPECT_EQ(a.metadata.m_exif, b.metadata.m_exif);
  EXPECT_EQ(a.metadata.m_xmp, b.metadata.m_xmp);
  EXPECT_EQ(a.metadata.m_density, b.metadata.m_density);
}

// The file read by libpng and the fast way, which must agree; libpng's
// reading returned.
Result ExpectFastAsLibpng(const std::string& file) {
  EXPECT_FALSE(file.empty());
  const Result plain = WithLibpng(file);
  EXPECT_TRUE(plain.ok) << plain.error;
  const Result fast = Fast(file);
  EXPECT_TRUE(fast.ok);
  ExpectSame(fast, plain);
  return plain;
}

const int kAllFilters = PNG_ALL_FILTERS;

TEST(PngReader, CommonKindsReadThroughLibdeflateAsLibpngReadsThem) {
  const Kind kinds[] = {
      {"RGB 8, all filters", PNG_COLOR_TYPE_RGB, 8, kAllFilters, 0, false, true},
      {"RGB 8, None", PNG_COLOR_TYPE_RGB, 8, PNG_FILTER_NONE, 0, false, false},
      {"RGB 8, Sub", PNG_COLOR_TYPE_RGB, 8, PNG_FILTER_SUB, 0, true, false},
      {"RGB 8, Up", PNG_COLOR_TYPE_RGB, 8, PNG_FILTER_UP, 0, false, false},
      {"RGB 8, Average", PNG_COLOR_TYPE_RGB, 8, PNG_FILTER_AVG, 0, false, false},
      {"RGB 8, Paeth", PNG_COLOR_TYPE_RGB, 8, PNG_FILTER_PAETH, 0, false, true},
      {"RGBA 8", PNG_COLOR_TYPE_RGB_ALPHA, 8, kAllFilters, 0, true, true},
      {"grey 8", PNG_COLOR_TYPE_GRAY, 8, kAllFilters, 0, false, false},
      {"grey and alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, PNG_FILTER_PAETH, 0, false, false},
      {"RGB 16", PNG_COLOR_TYPE_RGB, 16, kAllFilters, 0, false, true},
      {"RGBA 16, Paeth", PNG_COLOR_TYPE_RGB_ALPHA, 16, PNG_FILTER_PAETH, 0, false, false},
      {"grey 16, Average", PNG_COLOR_TYPE_GRAY, 16, PNG_FILTER_AVG, 0, true, false},
      {"grey and alpha 16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, kAllFilters, 0, false, false},
  };
  const unsigned int sizes[][2] = {{1, 1}, {5, 3}, {67, 41}};
  unsigned seed = 1;
  for (const Kind& kind : kinds)
    for (const auto& size : sizes) {
      SCOPED_TRACE(std::string(kind.label) + ", " + std::to_string(size[0]) + "x" +
                   std::to_string(size[1]));
      const std::string file = MakePng(kind, size[0], size[1], seed++);
      const Result plain = ExpectFastAsLibpng(file);
      ExpectSame(Either(file), plain);
      if (kind.metadata) {
        EXPECT_FALSE(plain.metadata.m_xmp.empty());
      }
    }
}

// Unfiltering goes a pixel at a time, so each filter type alone is met
// with every pixel size (1 to 8 bytes), at the widths where a row is its
// first pixel only and where it runs on.
TEST(PngReader, EachFilterWithEveryPixelSizeAsLibpngReadsIt) {
  struct Named {
    const char* label;
    int value;
  };
  const Named colours[] = {{"grey", PNG_COLOR_TYPE_GRAY},
                           {"grey and alpha", PNG_COLOR_TYPE_GRAY_ALPHA},
                           {"RGB", PNG_COLOR_TYPE_RGB},
                           {"RGBA", PNG_COLOR_TYPE_RGB_ALPHA}};
  const Named filters[] = {{"None", PNG_FILTER_NONE},
                           {"Sub", PNG_FILTER_SUB},
                           {"Up", PNG_FILTER_UP},
                           {"Average", PNG_FILTER_AVG},
                           {"Paeth", PNG_FILTER_PAETH}};
  const unsigned int widths[] = {1, 2, 37};
  unsigned seed = 100;
  for (const auto& colour : colours)
    for (const int depth : {8, 16})
      for (const auto& filter : filters)
        for (const unsigned int width : widths) {
          const std::string label = std::string(colour.label) + " " + std::to_string(depth) + ", " +
                                    filter.label + ", width " + std::to_string(width);
          SCOPED_TRACE(label);
          const Kind kind = {label.c_str(), colour.value, depth, filter.value, 0, false, false};
          const std::string file = MakePng(kind, width, 9, seed++);
          ExpectFastAsLibpng(file);
        }
}

// The unfiltering paths of every level against the plain loop, rows of
// each pixel size of one pixel, two and an odd number, on random bytes.
TEST(PngReader, EveryLevelUnfiltersAsThePlainLoop) {
  std::mt19937 random(5);
  for (std::uint32_t level : kiv::CpuLevels(kiv::CpuFeatures())) {
    const kiv::UnfilterFn unfilter = kiv::UnfilterFor(level);
    for (std::size_t step : {1, 2, 3, 4, 6, 8})
      for (std::size_t pixels : {1, 2, 37})
        for (unsigned int type = 0; type <= 5; ++type) {
          SCOPED_TRACE(testing::Message() << "level " << level << ", type " << type << ", "
                                          << pixels << " pixels of " << step);
          const std::size_t bytes = step * pixels;
          std::vector<unsigned char> filtered(bytes + kiv::kRowSlack),
              previous(bytes + kiv::kRowSlack);
          for (unsigned char& byte : filtered) byte = static_cast<unsigned char>(random());
          for (unsigned char& byte : previous) byte = static_cast<unsigned char>(random());
          std::vector<unsigned char> plain(bytes + kiv::kRowSlack), row(bytes + kiv::kRowSlack);
          const bool known =
              kiv::UnfilterPlain(type, filtered.data(), previous.data(), bytes, step, plain.data());
          EXPECT_EQ(known, type <= 4);
          ASSERT_EQ(unfilter(type, filtered.data(), previous.data(), bytes, step, row.data()),
                    known);
          if (known) {
            EXPECT_EQ(std::vector<unsigned char>(row.begin(), row.begin() + bytes),
                      std::vector<unsigned char>(plain.begin(), plain.begin() + bytes));
          }
        }
  }
}

// Every 16-bit value once, scaled to 8 bits as libpng scales it.
TEST(PngReader, SixteenBitSamplesRoundAsLibpngRounds) {
  const Kind kind = {"grey 16, None", PNG_COLOR_TYPE_GRAY, 16, PNG_FILTER_NONE, 0, false, false};
  std::string file = MakePng(kind, 256, 256, 1);
  // Rewrite the image data: sample y * 256 + x at (x, y).
  std::vector<unsigned char> raw;
  for (unsigned y = 0; y < 256; ++y) {
    raw.push_back(0);
    for (unsigned x = 0; x < 256; ++x)
      raw.insert(raw.end(), {static_cast<unsigned char>(y), static_cast<unsigned char>(x)});
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = 256;
  image.height = 256;
  image.format = PNG_FORMAT_LINEAR_Y;
  std::vector<png_uint_16> samples(256 * 256);
  for (unsigned i = 0; i < samples.size(); ++i) samples[i] = static_cast<png_uint_16>(i);
  png_alloc_size_t size = 0;
  ASSERT_TRUE(png_image_write_get_memory_size(image, size, 0, samples.data(), 0, nullptr));
  file.assign(size, '\0');
  ASSERT_TRUE(png_image_write_to_memory(&image, &file[0], &size, 0, samples.data(), 0, nullptr));
  file.resize(size);
  png_image_free(&image);
  const Result plain = WithLibpng(file), fast = Fast(file);
  ASSERT_TRUE(plain.ok && fast.ok) << plain.error;
  ExpectSame(fast, plain);
}

// What the fast way declines, so that libpng's reading (and its verdict)
// stands: kinds it does not read, and damaged files.
TEST(PngReader, OtherKindsAndDamageAreLibpngs) {
  const Kind rgb = {"RGB 8", PNG_COLOR_TYPE_RGB, 8, kAllFilters, 0, true, true};
  const std::string good = MakePng(rgb, 40, 30, 3);
  const std::size_t firstData = good.find("IDAT");
  ASSERT_NE(firstData, std::string::npos);
  struct Case {
    const char* label;
    std::string file;
    bool declined;  // else the fast way reads it, as libpng does
  };
  std::vector<Case> cases = {
      {"interlaced", MakePng({"", PNG_COLOR_TYPE_RGB, 8, kAllFilters, 1, false, false}, 33, 9, 4),
       true},
      {"palette", MakePng({"", PNG_COLOR_TYPE_PALETTE, 8, kAllFilters, 0, false, false}, 20, 7, 5),
       true},
      {"grey 4-bit", MakePng({"", PNG_COLOR_TYPE_GRAY, 4, kAllFilters, 0, false, false}, 21, 6, 6),
       true},
      {"truncated in the image data", good.substr(0, firstData + 40), true},
      // The picture is whole: libpng keeps it, without what was cut off.
      {"no end chunk", good.substr(0, good.size() - 12), false},
      {"truncated in a chunk after the image data", good.substr(0, good.size() - 30), true},
  };
  std::string badCrc = good;
  badCrc[firstData + 10] = static_cast<char>(badCrc[firstData + 10] ^ 1);
  cases.push_back({"image data CRC", badCrc, true});
  std::string badFilter =
      MakePng({"", PNG_COLOR_TYPE_RGB, 8, PNG_FILTER_NONE, 0, false, false}, 4, 2, 7);
  {
    // A stored zlib stream whose first filter byte is 5, CRC set right.
    const std::size_t at = badFilter.find("IDAT");
    const std::size_t length = (std::size_t(static_cast<unsigned char>(badFilter[at - 2])) << 8) |
                               static_cast<unsigned char>(badFilter[at - 1]);
    std::string data = badFilter.substr(at + 4, length);
    std::vector<unsigned char> raw(2 * 13, 0);
    raw[0] = 5;
    std::vector<unsigned char> packed(compressBound(raw.size()));
    uLongf packedSize = packed.size();
    compress(packed.data(), &packedSize, raw.data(), raw.size());
    std::string chunk("IDAT");
    chunk.append(reinterpret_cast<char*>(packed.data()), packedSize);
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size());
    std::string replaced;
    for (int shift = 24; shift >= 0; shift -= 8) replaced += static_cast<char>(packedSize >> shift);
    replaced += chunk;
    for (int shift = 24; shift >= 0; shift -= 8) replaced += static_cast<char>(crc >> shift);
    badFilter.replace(at - 4, length + 12, replaced);
    (void)data;
  }
  cases.push_back({"unknown filter type", badFilter, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result fast = Fast(c.file), plain = WithLibpng(c.file);
    EXPECT_EQ(fast.ok, !c.declined);
    if (fast.ok) ExpectSame(fast, plain);
    ExpectSame(Either(c.file), plain);
  }
  // The kinds that libpng reads are still read.
  EXPECT_TRUE(WithLibpng(cases[0].file).ok && WithLibpng(cases[1].file).ok &&
              WithLibpng(cases[2].file).ok);
}

std::uint32_t BigEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::string Chunk(const char* type, const std::string& data) {
  std::string chunk = std::string(type, 4) + data;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size());
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(data.size() >> shift);
  out += chunk;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(crc >> shift);
  return out;
}

// The file with its image data in one chunk, compressed again by zlib at
// its best, whose header then says the window is 256 bytes (CINFO 0) while
// its distances reach up to 32 KB.
std::string WithSmallWindowHeader(const std::string& file) {
  std::string head, data, tail;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t length = BigEndian32(file, at);
    const std::string whole = file.substr(at, length + 12);
    if (whole.compare(4, 4, "IDAT") == 0) {
      data += whole.substr(8, length);
    } else {
      (data.empty() ? head : tail) += whole;
    }
    at += length + 12;
  }
  z_stream in = {};
  inflateInit(&in);
  std::string raw;
  in.next_in = reinterpret_cast<Bytef*>(&data[0]);
  in.avail_in = static_cast<uInt>(data.size());
  for (int status = Z_OK; status == Z_OK;) {
    unsigned char block[4096];
    in.next_out = block;
    in.avail_out = sizeof block;
    status = inflate(&in, Z_NO_FLUSH);
    raw.append(reinterpret_cast<char*>(block), sizeof block - in.avail_out);
  }
  inflateEnd(&in);
  std::vector<unsigned char> packed(compressBound(raw.size()));
  uLongf packedSize = packed.size();
  compress2(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9);
  packed[0] = 0x08;  // deflate, a window of 256 bytes
  packed[1] = static_cast<unsigned char>(packed[1] & 0xe0);
  packed[1] = static_cast<unsigned char>(packed[1] + 31 - (packed[0] * 256 + packed[1]) % 31);
  return file.substr(0, 8) + head +
         Chunk("IDAT", std::string(reinterpret_cast<char*>(packed.data()), packedSize)) + tail;
}

// Whether zlib, taking the window the stream's header declares, inflates
// the file's image data.
bool InflatesInItsWindow(const std::string& file) {
  const std::size_t at = file.find("IDAT");
  std::string data = file.substr(at + 4, BigEndian32(file, at - 4));
  z_stream in = {};
  inflateInit2(&in, 0);
  in.next_in = reinterpret_cast<Bytef*>(&data[0]);
  in.avail_in = static_cast<uInt>(data.size());
  int status = Z_OK;
  while (status == Z_OK) {
    unsigned char block[4096];
    in.next_out = block;
    in.avail_out = sizeof block;
    status = inflate(&in, Z_NO_FLUSH);
  }
  inflateEnd(&in);
  return status == Z_STREAM_END;
}

// Image data whose distances reach past the window its header declares:
// one verdict whichever way the kind is read (the fast way's libdeflate
// takes up to 32 KB, as libpng is told to), the pixels those of the file
// with an honest header.
TEST(PngReader, DistancesPastTheDeclaredWindowGetOneVerdict) {
  const Kind kinds[] = {
      {"RGB 8", PNG_COLOR_TYPE_RGB, 8, kAllFilters, 0, false, true},
      {"RGB 8 interlaced", PNG_COLOR_TYPE_RGB, 8, kAllFilters, 1, false, false},
      {"palette", PNG_COLOR_TYPE_PALETTE, 8, kAllFilters, 0, false, false},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.label);
    const std::string honest = MakePng(kind, 300, 40, 11);
    const std::string file = WithSmallWindowHeader(honest);
    ASSERT_FALSE(InflatesInItsWindow(file)) << "no distance past the window";
    const Result plain = WithLibpng(honest);
    ASSERT_TRUE(plain.ok) << plain.error;
    const Result read = Either(file);
    EXPECT_TRUE(read.ok) << read.error;
    ExpectSame(read, plain);
    ExpectSame(WithLibpng(file), plain);
  }
}

}  // namespace
