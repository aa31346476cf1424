// The image readers of kivhost, on files made here with the codec
// libraries or a few bytes: every kind of picture they take, samples as
// stored, the metadata each kind carries, cut and damaged files, which must
// never come back as a partial bitmap, and files that declare more than the
// memory cap, which are refused from their header.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <kiv/ExifBlock.h>
#include <kiv/ImageFile.h>

// jpeglib.h needs size_t and FILE declared first.
// The reader's own view of libjpeg's headers, whose codes are pinned below.
#include "JpegLibrary.h"
#include "JpegMarkers.h"

namespace {

// Whole files and bare sample rows share this type, so a test can cut, patch or splice a file with
// plain vector operations before the reader sees it.
typedef std::vector<unsigned char> Bytes;

// Encodes through libpng's simplified API in two passes: the first gets no buffer and just reports
// the size, the second fills a vector of that size. The row stride of 0 means that the rows in
// `pixels` are packed without padding. `colormap` and `entries` matter for the colour-mapped
// formats, where `pixels` holds one index per pixel.
Bytes WritePng(png_uint_32 format, int width, int height, const void* pixels,
               const void* colormap = nullptr, int entries = 0) {
  png_image image;
  // The simplified API requires its `opaque` pointer to be null on entry, and the fields not set
  // below, such as the flags, have to be 0.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  image.colormap_entries = entries;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, pixels, 0, colormap));
  Bytes file(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, file.data(), &size, 0, pixels, 0, colormap));
  // `size` goes in as the capacity and comes back as the number of bytes written, so the vector is
  // trimmed to the real end of the file.
  file.resize(size);
  return file;
}

// The outcome of one decoding. A null bitmap means that the file was refused, and `error` then
// holds the reader's message.
struct Decoded {
  std::unique_ptr<kiv::BitmapBuffer> bitmap;
  std::string error;
};

// Offers the reader only the first `size` bytes, which is how the tests imitate a cut file without
// copying it. `size` must not exceed the vector's own. The raw pointer that DecodeImage returns is
// owned by the result from here on.
Decoded Decode(const Bytes& file, std::size_t size) {
  Decoded result;
  result.bitmap.reset(kiv::DecodeImage(file.data(), size, &result.error));
  return result;
}

Decoded Decode(const Bytes& file) { return Decode(file, file.size()); }

// The stored bytes of pixel x of row y.
std::string Pixel(const kiv::BitmapBuffer& bitmap, unsigned int x, unsigned int y) {
  // The whole height is locked, so `rows` points at row 0 and the pixel lies at y * stride + 3 *
  // x. In a bitmap 3 pixels wide with a stride of 12, pixel (1, 0) starts at byte 3 and row 1 at
  // byte 12. The three bytes are copied out before Unlock, which takes back the pointer that Lock
  // gave.
  const unsigned char* rows = bitmap.Lock(0, bitmap.Height());
  const unsigned char* pixel = rows + y * bitmap.Stride() + 3 * x;
  std::string bytes(reinterpret_cast<const char*>(pixel), 3);
  bitmap.Unlock(rows);
  return bytes;
}

// The expected form of a pixel, in the order the bitmap stores its bytes: blue comes first, so
// pure red is Bgr(0, 0, 255). Values above 127 become the same char that Pixel reads back, so the
// two strings compare equal whatever the sign of char.
std::string Bgr(int blue, int green, int red) {
  return std::string{static_cast<char>(blue), static_cast<char>(green), static_cast<char>(red)};
}

TEST(ImageFile, PngKindsBecomeBlueGreenRed) {
  // Each array describes a picture of 3 x 2, but the test looks just at the first two pixels of
  // the top row; the remaining samples are filler to complete the size.
  const unsigned char grey[] = {0, 77, 255, 10, 20, 30};
  const unsigned char greyAlpha[] = {77, 255, 200, 128, 0, 0, 0, 0, 0, 0, 0, 0};
  // Half transparent: dropping alpha keeps the colour, compositing would not.
  const unsigned char rgba[] = {200, 100, 50, 128, 1, 2, 3, 0, 0, 0, 0, 0,
                                0,   0,   0,  0,   0, 0, 0, 0, 0, 0, 0, 0};
  // Linear 16-bit input. The samples are just 0 and 65535, which any gamma curve leaves in place,
  // so the expected bytes do not depend on one; values in between are tested in
  // PngSamplesAsStored.
  const png_uint_16 deep[] = {65535, 0, 0, 0, 65535, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const unsigned char palette[] = {255, 0, 0, 0, 0, 255};
  // The first pixel has index 1, the blue entry, and the second index 0, the red one. A reader
  // that ignored the indices or swapped red and blue would give the two colours the wrong way
  // round.
  const unsigned char indices[] = {1, 0, 1, 1, 1, 1};

  struct Case {
    const char* name;
    Bytes file;
    std::string first;
    std::string second;
  } cases[] = {
      {"grey", WritePng(PNG_FORMAT_GRAY, 3, 2, grey), Bgr(0, 0, 0), Bgr(77, 77, 77)},
      {"grey and alpha", WritePng(PNG_FORMAT_GA, 3, 2, greyAlpha), Bgr(77, 77, 77),
       Bgr(200, 200, 200)},
      {"alpha", WritePng(PNG_FORMAT_RGBA, 3, 2, rgba), Bgr(50, 100, 200), Bgr(3, 2, 1)},
      {"16 bits", WritePng(PNG_FORMAT_LINEAR_RGB, 3, 2, deep), Bgr(0, 0, 255), Bgr(0, 255, 0)},
      {"palette", WritePng(PNG_FORMAT_RGB_COLORMAP, 3, 2, indices, palette, 2), Bgr(255, 0, 0),
       Bgr(0, 0, 255)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded decoded = Decode(c.file);
    ASSERT_TRUE(decoded.bitmap) << decoded.error;
    EXPECT_EQ(decoded.bitmap->Format(), IMAGE_FORMAT_RGB24);
    EXPECT_EQ(decoded.bitmap->Width(), 3u);
    // Three pixels take 9 bytes and the stride is 12, so this also pins the padding that Pixel and
    // other users of the rows have to step over.
    EXPECT_EQ(decoded.bitmap->Stride(), 12u);
    EXPECT_EQ(Pixel(*decoded.bitmap, 0, 0), c.first);
    EXPECT_EQ(Pixel(*decoded.bitmap, 1, 0), c.second);
  }
}

// Tries each possible length of a small PNG, JPEG and PPM. From the point where all pixels are
// present the file must load; at any shorter length it must give no bitmap and a message.
TEST(ImageFile, CutFilesNeverDecode) {
  const unsigned char rgb[5 * 4 * 3] = {255, 0, 0, 0, 0, 255};
  Bytes png = WritePng(PNG_FORMAT_RGB, 5, 4, rgb);

  tjhandle compressor = tjInitCompress();
  // Given a null pointer, TurboJPEG allocates the output itself. That buffer has to go back
  // through tjFree, and not before its bytes are copied into `jpeg`.
  unsigned char* encoded = nullptr;
  unsigned long encodedSize = 0;
  ASSERT_EQ(
      tjCompress2(compressor, rgb, 5, 0, 4, TJPF_RGB, &encoded, &encodedSize, TJSAMP_444, 90, 0),
      0);
  Bytes jpeg(encoded, encoded + encodedSize);
  tjFree(encoded);
  tjDestroy(compressor);

  // The comment in the header is there so that some of the cuts fall inside a PPM comment as well
  // as inside the numbers. The 5 x 4 pixels add 60 bytes after it.
  std::string header = "P6 # five by four\n5 4\n255\n";
  Bytes ppm(header.begin(), header.end());
  ppm.insert(ppm.end(), rgb, rgb + sizeof rgb);

  // A PNG cut inside its closing 12-byte IEND chunk, or a JPEG inside its
  // 2-byte end marker, still holds every pixel.
  const std::size_t pngEnd = 12;
  // The addresses of the three vectors serve as tags in the loop below, telling which trailer and
  // which message belong to the file at hand.
  const std::size_t jpegEnd = 2;
  for (const Bytes* file : {&png, &jpeg, &ppm}) {
    ASSERT_TRUE(Decode(*file).bitmap) << Decode(*file).error;
    const std::size_t whole =
        file->size() - (file == &png ? pngEnd : 0) - (file == &jpeg ? jpegEnd : 0);
    // Runs over the lengths that lose only part of the trailer: 12 for the PNG, 2 for the JPEG,
    // and none for the PPM, whose last byte is already pixel data.
    for (std::size_t size = whole; size < file->size(); ++size) {
      EXPECT_TRUE(Decode(*file, size).bitmap) << size << ": " << Decode(*file, size).error;
    }
    for (std::size_t size = 0; size < whole; ++size) {
      Decoded decoded = Decode(*file, size);
      ASSERT_FALSE(decoded.bitmap) << "a cut file of " << size << " bytes decoded";
      EXPECT_FALSE(decoded.error.empty());
      // The exact message is due only once enough bytes are there to recognise the kind: 2 for the
      // PPM magic, 3 for a JPEG start, 8 for the PNG signature. Shorter pieces must merely fail
      // with some message.
      if (file == &ppm && size >= 2) {
        EXPECT_EQ(decoded.error, "truncated PPM data") << size;
      }
      if (file == &jpeg && size >= 3) {
        EXPECT_EQ(decoded.error, "truncated JPEG data") << size;
      }
      if (file == &png && size >= 8) {
        EXPECT_EQ(decoded.error, "truncated PNG data") << size;
      }
    }
  }
}

// The CRC-32 that ends each PNG chunk, worked out bit by bit without a table. It covers the
// chunk's type and data but not its length field, so callers pass a pointer to the type. With no
// bytes at all the result is 0.
uint32_t Crc(const unsigned char* data, std::size_t size) {
  uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied just when a one is shifted out, without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Appends the four bytes most significant first, as PNG stores its integers: 60000 becomes 00 00
// EA 60.
void PutBig(Bytes* bytes, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes->push_back((value >> shift) & 0xff);
}

TEST(ImageFile, HugeImagesAreRefusedBeforeAllocating) {
  // A PNG that claims 60000 x 60000 pixels and holds none.
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The IHDR data is 13 bytes: width, height and the five single bytes below. `chunk` then marks
  // where the type begins, since the CRC starts there and not at the length.
  PutBig(&png, 13);
  const std::size_t chunk = png.size();
  png.insert(png.end(), {'I', 'H', 'D', 'R'});
  PutBig(&png, 60000);
  PutBig(&png, 60000);
  // Bit depth 8 and colour type 2, which is RGB, then compression, filter and interlace methods of
  // 0. At 3 bytes a pixel the claimed picture would take 10.8 billion bytes.
  png.insert(png.end(), {8, 2, 0, 0, 0});
  PutBig(&png, Crc(png.data() + chunk, png.size() - chunk));
  // libpng reads the header chunks up to the first image data.
  PutBig(&png, 0);
  png.insert(png.end(), {'I', 'D', 'A', 'T'});
  // The IDAT chunk is empty, so its CRC covers the four bytes of its type and nothing else.
  PutBig(&png, Crc(png.data() + png.size() - 4, 4));

  // A header with no pixel after it, claiming 7.5 billion bytes. The answer must be about the size
  // and not about the truncation, which shows that the limit is checked first.
  const std::string ppm = "P6\n50000 50000\n255\n";
  const Bytes huge[] = {png, Bytes(ppm.begin(), ppm.end())};
  for (const Bytes& file : huge) {
    Decoded decoded = Decode(file);
    EXPECT_FALSE(decoded.bitmap);
    EXPECT_EQ(decoded.error, "image too large");
  }
}

TEST(ImageFile, UnknownKindsAreNamed) {
  // Among these are the empty file, the plain-text PNM kinds P2 and P3, whose binary relatives P5
  // and P6 are read, and signatures that stop early: half of PNG's eight bytes, and a TIFF mark
  // without its fourth byte.
  for (const char* text : {"", "P3\n1 1\n255\n0 0 0\n", "P2\n1 1\n255\n0\n", "GIF89a", "\x89PNG",
                           "RIFF\0\0\0\0WAVE", "II*"}) {
    const Bytes file(text, text + std::strlen(text));
    Decoded decoded = Decode(file);
    EXPECT_FALSE(decoded.bitmap);
    EXPECT_EQ(decoded.error, "not an image file kivhost reads") << text;
  }
}

}  // namespace

namespace {

// libpng's full writer, for the colour types, depths and chunks that the
// simplified one cannot make.
struct PngFixture {
  int colour;
  int depth;
  png_uint_32 width;
  png_uint_32 height;
  Bytes samples;  // rows packed as the file stores them
  bool interlaced = false;
  double gamma = 0;   // a gAMA chunk when not 0
  Bytes palette;      // red, green, blue triples
  Bytes transparent;  // a tRNS chunk: alpha of each palette entry, or one grey or colour
  // Each filled field becomes a chunk of its own in WritePng; an empty string or a density of 0
  // writes none.
  kiv::ImageMetadata metadata;
};

// Fills the fields a table of cases can give in one expression. The metadata is left empty, for a
// test to set afterwards on the returned fixture.
PngFixture Png(int colour, int depth, png_uint_32 width, png_uint_32 height, Bytes samples,
               bool interlaced = false, double gamma = 0, Bytes palette = Bytes(),
               Bytes transparent = Bytes()) {
  PngFixture fixture;
  fixture.colour = colour;
  fixture.depth = depth;
  fixture.width = width;
  fixture.height = height;
  fixture.samples = samples;
  fixture.interlaced = interlaced;
  fixture.gamma = gamma;
  fixture.palette = palette;
  fixture.transparent = transparent;
  return fixture;
}

// libpng's write callback. The pointer it gets back is the vector handed to png_set_write_fn, to
// which each piece of output is appended.
void AppendBytes(png_structp png, png_bytep data, png_size_t length) {
  Bytes* file = static_cast<Bytes*>(png_get_io_ptr(png));
  file->insert(file->end(), data, data + length);
}

// A vector has nothing to flush, but the callback is still needed: given none, libpng installs its
// default, which takes the I/O pointer for a FILE.
void NoFlush(png_structp) {}

// Takes the fixture through libpng's sequence: header, then the optional chunks set on `info`,
// then png_write_info, the rows and the end. The samples must fill height times the row size that
// libpng computes, as they are passed on by pointer and not measured.
Bytes WritePng(const PngFixture& fixture) {
  Bytes file;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // With no error handler given, libpng reports an error by jumping back to this point. The test
  // is then marked as failed, and the empty file makes the decoding after it fail too.
  if (setjmp(png_jmpbuf(png))) {
    ADD_FAILURE() << "libpng could not write the fixture";
    png_destroy_write_struct(&png, &info);
    return Bytes();
  }
  png_set_write_fn(png, &file, AppendBytes, NoFlush);
  // The header goes in before the other chunks because libpng checks the palette and the
  // transparency against its colour type and depth.
  png_set_IHDR(png, info, fixture.width, fixture.height, fixture.depth, fixture.colour,
               fixture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (fixture.gamma != 0) png_set_gAMA(png, info, fixture.gamma);
  std::vector<png_color> colours;
  // Takes whole triples; one or two bytes left over at the end of the palette are ignored.
  for (std::size_t i = 0; i + 2 < fixture.palette.size(); i += 3) {
    colours.push_back({fixture.palette[i], fixture.palette[i + 1], fixture.palette[i + 2]});
  }
  if (!colours.empty()) png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
  if (!fixture.transparent.empty()) {
    // PNG's tRNS chunk has two meanings, so both forms are handed over and libpng writes the one
    // that fits the colour type: an alpha per entry for a palette, or else a single grey or colour
    // that counts as transparent. A lone byte serves as the grey value.
    png_color_16 colour = {};
    colour.gray = fixture.transparent[0];
    colour.red = fixture.transparent[0];
    colour.green = fixture.transparent.size() > 1 ? fixture.transparent[1] : 0;
    colour.blue = fixture.transparent.size() > 2 ? fixture.transparent[2] : 0;
    png_set_tRNS(png, info, fixture.transparent.data(),
                 static_cast<int>(fixture.transparent.size()), &colour);
  }
  const kiv::ImageMetadata& metadata = fixture.metadata;
  if (metadata.m_density != 0) {
    // PNG states density per metre, in whole numbers. 300 dots per inch become 300 / 0.0254 + 0.5,
    // cut to 11811, and 72 become 2835, so the reader has to round on the way back to return the
    // same figure.
    const png_uint_32 perMetre = static_cast<png_uint_32>(metadata.m_density / 0.0254 + 0.5);
    png_set_pHYs(png, info, perMetre, perMetre, PNG_RESOLUTION_METER);
  }
  if (!metadata.m_icc.empty()) {
    png_set_iCCP(png, info, "profile", 0, reinterpret_cast<png_const_bytep>(metadata.m_icc.data()),
                 static_cast<png_uint_32>(metadata.m_icc.size()));
  }
  png_text xmp = {};
  // The key and the text are copied because png_text holds pointers to non-const characters. The
  // metadata in the fixture is const, and the tests compare against it later.
  std::string key = "XML:com.adobe.xmp";
  std::string text = metadata.m_xmp;
  if (!text.empty()) {
    // This compression value makes libpng write an iTXt chunk with deflated text rather than a
    // plain tEXt one.
    xmp.compression = PNG_ITXT_COMPRESSION_zTXt;
    xmp.key = &key[0];
    xmp.text = &text[0];
    xmp.itxt_length = text.size();
    png_set_text(png, info, &xmp, 1);
  }
  std::string exif = metadata.m_exif;
  if (!exif.empty()) {
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()),
                   reinterpret_cast<png_bytep>(&exif[0]));
  }
  png_write_info(png, info);
  // libpng knows the packed row size for the colour type and depth: a 1-bit row of 2 pixels is 1
  // byte, a 16-bit RGB row of 2 pixels is 12.
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  std::vector<png_bytep> rows;
  for (png_uint_32 y = 0; y < fixture.height; ++y) {
    rows.push_back(const_cast<png_bytep>(fixture.samples.data()) + y * rowBytes);
  }
  // png_write_image carries out the Adam7 passes by itself, so the samples are given as plain full
  // rows for interlaced files too.
  png_write_image(png, rows.data());
  // libpng would write eXIf a second time after the image data.
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return file;
}

// 16-bit samples as PNG stores them, most significant byte first.
Bytes Big16(std::initializer_list<unsigned int> values) {
  Bytes bytes;
  for (unsigned int value : values) {
    bytes.push_back(value >> 8);
    bytes.push_back(value & 0xff);
  }
  return bytes;
}

TEST(ImageFile, PngSamplesAsStored) {
  const unsigned int mid = 0x8080;
  // The numbers tell rounding from dropping the low byte. 0x0081 is 129, and 129 / 257 rounds up
  // to 1 though its high byte is 0; 0x007f rounds down to 0; 0xff7e is 254.498 and gives 254
  // though its high byte is 255. A gamma curve would move 0x8080 away from 128.
  const unsigned int quarter = 0x4000;
  // For fewer than 8 bits the two pixels share a byte, leftmost in the high bits: 0x60 at 2 bits
  // is 01 then 10, scaled by 85 to 85 and 170, and 0x1e at 4 bits is 1 then 14, scaled by 17 to 17
  // and 238. Palette indices pack the same way but are looked up, not scaled.
  struct Case {
    const char* name;
    PngFixture fixture;
    std::string first;
    std::string second;
  } cases[] = {
      // 16-bit samples rounded, never put through a gamma curve.
      {"16-bit grey", Png(PNG_COLOR_TYPE_GRAY, 16, 2, 1, Big16({mid, quarter})), Bgr(128, 128, 128),
       Bgr(64, 64, 64)},
      {"16-bit grey and alpha",
       Png(PNG_COLOR_TYPE_GRAY_ALPHA, 16, 2, 1, Big16({mid, 0x1000, quarter, 0})),
       Bgr(128, 128, 128), Bgr(64, 64, 64)},
      {"16-bit colour",
       Png(PNG_COLOR_TYPE_RGB, 16, 2, 1, Big16({mid, quarter, 0xffff, 0x0081, 0x007f, 0xff7e})),
       Bgr(255, 64, 128), Bgr(254, 0, 1)},
      {"16-bit colour and alpha",
       Png(PNG_COLOR_TYPE_RGB_ALPHA, 16, 2, 1,
           Big16({mid, quarter, 0, 0x8000, quarter, mid, 0xffff, 0})),
       Bgr(0, 64, 128), Bgr(255, 128, 64)},
      {"8-bit colour with gAMA 1.0",
       Png(PNG_COLOR_TYPE_RGB, 8, 2, 1, Bytes{128, 64, 32, 1, 2, 3}, false, 1.0), Bgr(32, 64, 128),
       Bgr(3, 2, 1)},
      {"16-bit colour with gAMA 1.0",
       Png(PNG_COLOR_TYPE_RGB, 16, 2, 1, Big16({mid, quarter, mid, 0, 0, 0}), false, 1.0),
       Bgr(128, 64, 128), Bgr(0, 0, 0)},
      {"1-bit grey", Png(PNG_COLOR_TYPE_GRAY, 1, 2, 1, Bytes{0x80}), Bgr(255, 255, 255),
       Bgr(0, 0, 0)},
      {"2-bit grey", Png(PNG_COLOR_TYPE_GRAY, 2, 2, 1, Bytes{0x60}), Bgr(85, 85, 85),
       Bgr(170, 170, 170)},
      {"4-bit grey", Png(PNG_COLOR_TYPE_GRAY, 4, 2, 1, Bytes{0x1e}), Bgr(17, 17, 17),
       Bgr(238, 238, 238)},
      {"8-bit grey and alpha", Png(PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2, 1, Bytes{77, 0, 200, 128}),
       Bgr(77, 77, 77), Bgr(200, 200, 200)},
      {"1-bit palette",
       Png(PNG_COLOR_TYPE_PALETTE, 1, 2, 1, Bytes{0x40}, false, 0, Bytes{255, 0, 0, 0, 0, 255}),
       Bgr(0, 0, 255), Bgr(255, 0, 0)},
      {"4-bit palette",
       Png(PNG_COLOR_TYPE_PALETTE, 4, 2, 1, Bytes{0x21}, false, 0,
           Bytes{0, 0, 0, 10, 20, 30, 40, 50, 60}),
       Bgr(60, 50, 40), Bgr(30, 20, 10)},
      // Transparency is dropped as alpha is.
      {"palette with transparency",
       Png(PNG_COLOR_TYPE_PALETTE, 8, 2, 1, Bytes{0, 1}, false, 0, Bytes{255, 0, 0, 0, 0, 255},
           Bytes{0, 128}),
       Bgr(0, 0, 255), Bgr(255, 0, 0)},
      {"2-bit grey with transparency",
       Png(PNG_COLOR_TYPE_GRAY, 2, 2, 1, Bytes{0x60}, false, 0, Bytes(), Bytes{1}), Bgr(85, 85, 85),
       Bgr(170, 170, 170)},
      {"colour with transparency",
       Png(PNG_COLOR_TYPE_RGB, 8, 2, 1, Bytes{200, 100, 50, 1, 2, 3}, false, 0, Bytes(),
           Bytes{200, 100, 50}),
       Bgr(50, 100, 200), Bgr(3, 2, 1)},
      {"interlaced", Png(PNG_COLOR_TYPE_RGB, 8, 2, 1, Bytes{200, 100, 50, 1, 2, 3}, true),
       Bgr(50, 100, 200), Bgr(3, 2, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded decoded = Decode(WritePng(c.fixture));
    ASSERT_TRUE(decoded.bitmap) << decoded.error;
    EXPECT_EQ(decoded.bitmap->Width(), 2u);
    EXPECT_EQ(Pixel(*decoded.bitmap, 0, 0), c.first);
    EXPECT_EQ(Pixel(*decoded.bitmap, 1, 0), c.second);
  }
}

TEST(ImageFile, InterlacedPngAsPlain) {
  // Neither 37 nor 29 is a multiple of 8, the size of the Adam7 pattern, so the passes end in
  // incomplete blocks at the right and bottom edges.
  PngFixture plain = Png(PNG_COLOR_TYPE_RGB, 8, 37, 29, Bytes(37 * 29 * 3));
  // The sum is cut to a byte; sample 100 is 701, stored as 189. Adding i / 100 keeps the pattern
  // from repeating every 256 samples, so that a row or pixel put in the wrong place is likely to
  // show.
  for (std::size_t i = 0; i < plain.samples.size(); ++i) plain.samples[i] = i * 7 + i / 100;
  PngFixture interlaced = plain;
  interlaced.interlaced = true;
  Decoded first = Decode(WritePng(plain));
  Decoded second = Decode(WritePng(interlaced));
  ASSERT_TRUE(first.bitmap && second.bitmap);
  for (unsigned int y = 0; y < 29; ++y) {
    for (unsigned int x = 0; x < 37; ++x) {
      ASSERT_EQ(Pixel(*second.bitmap, x, y), Pixel(*first.bitmap, x, y)) << x << ", " << y;
      // Comparing the two files with each other would miss a mistake they share, so the plain one
      // is also held against the samples, which are red first while the bitmap is blue first.
      const std::size_t at = (y * 37 + x) * 3;
      ASSERT_EQ(Pixel(*first.bitmap, x, y),
                Bgr(plain.samples[at + 2], plain.samples[at + 1], plain.samples[at]));
    }
  }
}

TEST(ImageFile, SixteenBitsRoundToNearest) {
  // Every 16-bit grey value, two to a row.
  PngFixture fixture = Png(PNG_COLOR_TYPE_GRAY, 16, 256, 256, Bytes());
  // Value v goes to column v % 256 of row v / 256, and is found there again below.
  for (unsigned int v = 0; v < 65536; ++v) {
    fixture.samples.push_back(v >> 8);
    fixture.samples.push_back(v & 0xff);
  }
  Decoded decoded = Decode(WritePng(fixture));
  ASSERT_TRUE(decoded.bitmap) << decoded.error;
  for (unsigned int v = 0; v < 65536; ++v) {
    // v * 255 / 65535 rounded to nearest in whole numbers: 128 gives 130815 / 131070 = 0 and 129
    // gives 131325 / 131070 = 1. The largest product, 65535 * 510, still fits 32 bits.
    const unsigned int expected = (v * 255 * 2 + 65535) / (2 * 65535);
    const std::string pixel = Pixel(*decoded.bitmap, v % 256, v / 256);
    ASSERT_EQ(static_cast<unsigned char>(pixel[0]), expected) << v;
  }
}

// A metadata record with something in every field, binary bytes included.
kiv::ImageMetadata SampleMetadata(unsigned int density) {
  kiv::ImageMetadata metadata;
  // ICC readers check the header: size, then "acsp" at 36.
  // One tag, the white point, after the header and the tag table, then
  // bytes that do not compress: libpng ignores very short iCCP chunks.
  metadata.m_icc.assign(256, '\0');
  // The filler starts at 164, just past the tag data: the 128-byte header, 4 bytes of tag count
  // and a 12-byte table entry end at 144, and the white point takes 20 bytes more.
  for (std::size_t i = 164; i < 256; ++i) metadata.m_icc[i] = static_cast<char>(i * 97 + i / 7);
  // The first four bytes are the profile's size, most significant first; 1 in the third makes 256,
  // the length assigned above. A change of that length has to be made here too.
  metadata.m_icc[2] = 1;
  metadata.m_icc[131] = 1;
  metadata.m_icc.replace(132, 4, "wtpt");
  // The tag's offset, 144, and below it its size, 20: a four-character type, four reserved bytes
  // and three numbers of four bytes.
  metadata.m_icc[139] = static_cast<char>(144);
  metadata.m_icc[143] = 20;
  metadata.m_icc.replace(144, 4, "XYZ ");
  metadata.m_icc.replace(12, 4, "mntr");
  metadata.m_icc.replace(16, 4, "RGB ");
  metadata.m_icc.replace(20, 4, "XYZ ");
  metadata.m_icc.replace(36, 4, "acsp");
  // The version field, 2 and 0x10, stands for version 2.1.
  metadata.m_icc[8] = 2;
  metadata.m_icc[9] = 0x10;
  // The D50 illuminant at 68, three s15.16 numbers.
  const unsigned char d50[12] = {0, 0, 0xf6, 0xd6, 0, 1, 0, 0, 0, 0, 0xd3, 0x2d};
  // The numbers come to about 0.9642, 1.0 and 0.8249. The length is passed explicitly because the
  // array is full of zero bytes, which would end a C string.
  metadata.m_icc.replace(68, sizeof d50, reinterpret_cast<const char*>(d50), sizeof d50);
  // A little-endian TIFF header, IFD0 with the orientation 6.
  const unsigned char exif[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 1, 3,
                                0,   1,   0,  0, 0, 6, 0, 0, 0, 0, 0,    0, 0};
  // These 26 bytes are an 8-byte header pointing to offset 8, an entry count of 1, the entry
  // 0x0112 of type SHORT with the value 6, and a next-directory offset of 0. There is no "Exif"
  // prefix, which belongs to the JPEG marker and is added by WriteJpeg.
  metadata.m_exif.assign(reinterpret_cast<const char*>(exif), sizeof exif);
  metadata.m_xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>";
  metadata.m_density = density;
  return metadata;
}

// Compares the four fields a file can carry. `m_note` is left out, as it holds a remark on the
// reading and is tested on its own in WarningsLoadThePicture.
void ExpectMetadata(const kiv::ImageMetadata& read, const kiv::ImageMetadata& written) {
  EXPECT_EQ(read.m_icc, written.m_icc);
  EXPECT_EQ(read.m_exif, written.m_exif);
  EXPECT_EQ(read.m_xmp, written.m_xmp);
  EXPECT_EQ(read.m_density, written.m_density);
}

Decoded DecodeWithMetadata(const Bytes& file, kiv::ImageMetadata* metadata) {
  Decoded result;
  result.bitmap.reset(kiv::DecodeImage(file.data(), file.size(), metadata, &result.error));
  return result;
}

TEST(ImageFile, PngMetadata) {
  PngFixture fixture = Png(PNG_COLOR_TYPE_RGB, 8, 1, 1, Bytes{1, 2, 3});
  fixture.metadata = SampleMetadata(300);
  kiv::ImageMetadata read;
  Decoded decoded = DecodeWithMetadata(WritePng(fixture), &read);
  ASSERT_TRUE(decoded.bitmap) << decoded.error;
  ExpectMetadata(read, fixture.metadata);

  PngFixture bare = Png(PNG_COLOR_TYPE_RGB, 8, 1, 1, Bytes{1, 2, 3});
  // `read` still holds all the metadata of the first file, so the comparison with an empty record
  // shows that the reader clears the fields it does not find.
  decoded = DecodeWithMetadata(WritePng(bare), &read);
  ASSERT_TRUE(decoded.bitmap) << decoded.error;
  ExpectMetadata(read, kiv::ImageMetadata());
}

TEST(ImageFile, DamagedPngMetadataIsDropped) {
  Bytes file = WritePng(Png(PNG_COLOR_TYPE_RGB, 8, 1, 1, Bytes{1, 2, 3}));
  // An iCCP chunk whose profile does not inflate, after the 33 bytes of
  // signature and IHDR.
  Bytes chunk;
  // The length counts the data after the type: the name "p", its terminator, the compression
  // method 0 and the 7 bytes of "garbage" make 10.
  PutBig(&chunk, 10);
  const std::string body = std::string("iCCPp\0\0", 7) + "garbage";
  chunk.insert(chunk.end(), body.begin(), body.end());
  // The CRC is correct, so the chunk passes that check and fails in inflating its contents, which
  // is the case wanted here. The first 4 bytes are the length, which the CRC leaves out.
  PutBig(&chunk, Crc(chunk.data() + 4, chunk.size() - 4));
  file.insert(file.begin() + 33, chunk.begin(), chunk.end());
  kiv::ImageMetadata read;
  Decoded decoded = DecodeWithMetadata(file, &read);
  ASSERT_TRUE(decoded.bitmap) << decoded.error;
  EXPECT_EQ(read.m_icc, "");
}

}  // namespace

namespace {

struct JpegSpec {
  int width = 4;
  int height = 4;
  int components = 3;
  // The colour space of the samples handed in. libjpeg derives the one in the file from it, and
  // `components` has to agree with it.
  J_COLOR_SPACE input = JCS_RGB;
  bool progressive = false;
  int densityUnit = -1;  // none: no JFIF header
  int density = 0;
  // Only the profile, the EXIF block and the XMP packet are written from here. The density comes
  // from the two fields above, so a test that compares whole records must set both alike.
  kiv::ImageMetadata metadata;
};

// With the terminator that the compiler adds, sizeof gives the 6 bytes "Exif" and two zeros that
// open an EXIF marker. The XMP prefix likewise counts its closing zero, 29 bytes in all.
const char kExifPrefix[] = "Exif\0";
const char kXmpPrefix[] = "http://ns.adobe.com/xap/1.0/";

// libjpeg's writer; `samples` holds the rows packed, in the input colour space.
Bytes WriteJpeg(const JpegSpec& fixture, const Bytes& samples) {
  jpeg_compress_struct encoder;
  jpeg_error_mgr errors;
  encoder.err = jpeg_std_error(&errors);
  jpeg_create_compress(&encoder);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the buffer, enlarging it as needed, and leaves it to the caller, who copies
  // it once the compression is finished and then releases it with free.
  jpeg_mem_dest(&encoder, &buffer, &size);
  encoder.image_width = fixture.width;
  encoder.image_height = fixture.height;
  encoder.input_components = fixture.components;
  encoder.in_color_space = fixture.input;
  jpeg_set_defaults(&encoder);
  jpeg_set_quality(&encoder, 95, TRUE);
  // Factors of 1 give the chroma planes full resolution, so red and blue do not bleed into each
  // other where they meet. This has to follow jpeg_set_defaults, which fills in the components and
  // would undo it.
  for (int c = 0; c < encoder.num_components; ++c) {
    encoder.comp_info[c].h_samp_factor = 1;
    encoder.comp_info[c].v_samp_factor = 1;
  }
  if (fixture.progressive) jpeg_simple_progression(&encoder);
  // The defaults may have switched the JFIF header on. Without it the file has nowhere to state a
  // density, the case that a unit of -1 stands for.
  encoder.write_JFIF_header = fixture.densityUnit >= 0;
  if (fixture.densityUnit >= 0) {
    encoder.density_unit = fixture.densityUnit;
    encoder.X_density = fixture.density;
    encoder.Y_density = fixture.density;
  }
  jpeg_start_compress(&encoder, TRUE);
  const kiv::ImageMetadata& metadata = fixture.metadata;
  // Extra markers can be written only between jpeg_start_compress and the first scanline. EXIF and
  // XMP both use APP1 and are told apart by their prefix.
  if (!metadata.m_exif.empty()) {
    const std::string marker = std::string(kExifPrefix, sizeof kExifPrefix) + metadata.m_exif;
    jpeg_write_marker(&encoder, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(marker.data()),
                      marker.size());
  }
  if (!metadata.m_xmp.empty()) {
    const std::string marker = std::string(kXmpPrefix, sizeof kXmpPrefix) + metadata.m_xmp;
    jpeg_write_marker(&encoder, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(marker.data()),
                      marker.size());
  }
  if (!metadata.m_icc.empty()) {
    // This call splits a long profile over as many APP2 markers as it needs, each numbered, since
    // a single marker holds at most 65533 bytes.
    jpeg_write_icc_profile(&encoder, reinterpret_cast<const JOCTET*>(metadata.m_icc.data()),
                           metadata.m_icc.size());
  }
  const std::size_t rowBytes = std::size_t(fixture.width) * fixture.components;
  // jpeg_write_scanlines advances next_scanline, which serves both as the loop's counter and as
  // the index of the row to send.
  while (encoder.next_scanline < encoder.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(samples.data()) + encoder.next_scanline * rowBytes;
    jpeg_write_scanlines(&encoder, &row, 1);
  }
  jpeg_finish_compress(&encoder);
  jpeg_destroy_compress(&encoder);
  Bytes file(buffer, buffer + size);
  std::free(buffer);
  return file;
}

// Left half red, right half blue, in rows of red, green, blue.
Bytes RedAndBlue(int width, int height) {
  Bytes samples;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool left = x < width / 2;
      samples.insert(samples.end(), {static_cast<unsigned char>(left ? 250 : 0), 0,
                                     static_cast<unsigned char>(left ? 0 : 250)});
    }
  }
  return samples;
}

// Whether every channel of a stored pixel is within `slack` of the expected.
::testing::AssertionResult Near(const std::string& pixel, const std::string& expected, int slack) {
  for (int c = 0; c < 3; ++c) {
    // The casts come before the subtraction because char may be signed: 200 would otherwise count
    // as -56. Channels 0, 1 and 2 are blue, green and red.
    const int difference =
        static_cast<unsigned char>(pixel[c]) - static_cast<unsigned char>(expected[c]);
    if (difference > slack || difference < -slack) {
      return ::testing::AssertionFailure()
             << "channel " << c << " is " << int(static_cast<unsigned char>(pixel[c]));
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(ImageFile, JpegKinds) {
  JpegSpec grey;
  grey.components = 1;
  grey.input = JCS_GRAYSCALE;
  JpegSpec progressive;
  progressive.progressive = true;
  // With 16 pixels the border between red and blue falls between two blocks of 8, so both end
  // pixels lie in blocks of a single colour.
  progressive.width = 16;
  JpegSpec progressiveGrey = grey;
  progressiveGrey.progressive = true;
  struct Case {
    const char* name;
    JpegSpec fixture;
    Bytes samples;
    std::string left;
    std::string right;
  } cases[] = {
      {"baseline", JpegSpec(), RedAndBlue(4, 4), Bgr(0, 0, 250), Bgr(250, 0, 0)},
      {"progressive", progressive, RedAndBlue(16, 4), Bgr(0, 0, 250), Bgr(250, 0, 0)},
      {"grey", grey, Bytes{10, 10, 200, 200, 10, 10, 200, 200, 10, 10, 200, 200, 10, 10, 200, 200},
       Bgr(10, 10, 10), Bgr(200, 200, 200)},
      {"progressive grey", progressiveGrey,
       Bytes{10, 10, 200, 200, 10, 10, 200, 200, 10, 10, 200, 200, 10, 10, 200, 200},
       Bgr(10, 10, 10), Bgr(200, 200, 200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded decoded = Decode(WriteJpeg(c.fixture, c.samples));
    ASSERT_TRUE(decoded.bitmap) << decoded.error;
    EXPECT_EQ(decoded.bitmap->Width(), static_cast<unsigned int>(c.fixture.width));
    EXPECT_TRUE(Near(Pixel(*decoded.bitmap, 0, 0), c.left, 12));
    // JPEG is lossy, so a channel may be off by 12. The two pixels tested are the far corners, top
    // left and bottom right, at the greatest distance from the change of colour.
    EXPECT_TRUE(Near(Pixel(*decoded.bitmap, c.fixture.width - 1, 3), c.right, 12));
  }

  JpegSpec cmyk;
  cmyk.components = 4;
  cmyk.input = JCS_CMYK;
  // Four bytes a pixel, all 100. libjpeg keeps such input as CMYK in the file, and the reader has
  // to say that it does not take the colour space instead of calling the file damaged.
  Decoded decoded = Decode(WriteJpeg(cmyk, Bytes(4 * 4 * 4, 100)));
  EXPECT_FALSE(decoded.bitmap);
  EXPECT_EQ(decoded.error, "unsupported JPEG colour space");
}

TEST(ImageFile, ProgressiveJpegEnds) {
  JpegSpec fixture;
  fixture.progressive = true;
  fixture.width = 16;
  fixture.height = 16;
  const Bytes file = WriteJpeg(fixture, RedAndBlue(16, 16));
  // Without its end marker every scan is there; cut anywhere in the scans,
  // or between them, some are not.
  for (std::size_t size = file.size() - 2; size < file.size(); ++size) {
    EXPECT_TRUE(Decode(file, size).bitmap) << size << ": " << Decode(file, size).error;
  }
  std::size_t firstScan = 0;
  // 0xff 0xda starts a scan. A progressive file has several, each refining the whole picture, so a
  // cut after the first one leaves a picture that is complete in size but coarse, which must not
  // be handed out.
  for (std::size_t i = 0; i + 1 < file.size(); ++i) {
    if (file[i] == 0xff && file[i + 1] == 0xda) {
      firstScan = i;
      break;
    }
  }
  ASSERT_NE(firstScan, 0u);
  for (std::size_t size = firstScan; size < file.size() - 2; ++size) {
    Decoded decoded = Decode(file, size);
    ASSERT_FALSE(decoded.bitmap) << "a cut file of " << size << " bytes decoded";
    EXPECT_EQ(decoded.error, "truncated JPEG data") << size;
  }
}

TEST(ImageFile, JpegMetadata) {
  JpegSpec fixture;
  fixture.metadata = SampleMetadata(300);
  // Larger than one marker holds: the profile comes in several.
  for (int i = 0; i < 100000; ++i) fixture.metadata.m_icc.push_back(static_cast<char>(i * 31));
  fixture.densityUnit = 1;
  fixture.density = 300;
  kiv::ImageMetadata read;
  Decoded decoded = DecodeWithMetadata(WriteJpeg(fixture, RedAndBlue(4, 4)), &read);
  ASSERT_TRUE(decoded.bitmap) << decoded.error;
  ExpectMetadata(read, fixture.metadata);

  // JFIF unit 1 is dots per inch and 2 dots per centimetre: 118 * 2.54 is 299.7, read as 300. Unit
  // 0 gives an aspect ratio only, so the density comes from EXIF if there is one and stays 0
  // otherwise. The damaged block points to a directory at 65535, far past its 8 bytes.
  struct Case {
    const char* name;
    int unit;
    int density;
    std::string exif;
    unsigned int ppi;
  } cases[] = {
      {"none", -1, 0, "", 0},
      {"aspect ratio only", 0, 1, "", 0},
      {"dots per centimetre", 2, 118, "", 300},
      // XResolution 240/1 in inches (unit 2), big-endian.
      {"EXIF", 0, 1,
       std::string("MM\0*\0\0\0\x08\0\x02\x01\x1a\0\x05\0\0\0\x01\0\0\0\x26\x01\x28\0\x03\0\0\0"
                   "\x01\0\x02\0\0\0\0\0\0\0\0\0\xf0\0\0\0\x01",
                   46),
       240},
      {"damaged EXIF", -1, 0, std::string("MM\0*\0\0\xff\xff", 8), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JpegSpec density;
    density.densityUnit = c.unit;
    density.density = c.density;
    density.metadata.m_exif = c.exif;
    decoded = DecodeWithMetadata(WriteJpeg(density, RedAndBlue(4, 4)), &read);
    ASSERT_TRUE(decoded.bitmap) << decoded.error;
    EXPECT_EQ(read.m_density, c.ppi);
    // The EXIF bytes come back as they were written, also when their directory cannot be followed;
    // damage costs the density and not the block.
    EXPECT_EQ(read.m_exif, c.exif);
  }
}

// A JPEG whose frame header (marker 0xff `frame`) is patched to claim
// `width` x `height` pixels.
Bytes JpegClaiming(Bytes file, unsigned char frame, unsigned int width, unsigned int height) {
  // The bound keeps i + 8, the last byte patched, inside the file. `file` is a copy, so the
  // caller's picture stays as it is; the first matching header is the one changed. For 30000 the
  // two bytes are 0x75 and 0x30.
  for (std::size_t i = 0; i + 9 < file.size(); ++i) {
    if (file[i] == 0xff && file[i + 1] == frame) {
      // Marker, length, precision, then height and width.
      file[i + 5] = height >> 8;
      file[i + 6] = height & 0xff;
      file[i + 7] = width >> 8;
      file[i + 8] = width & 0xff;
      return file;
    }
  }
  ADD_FAILURE() << "no frame header";
  return file;
}

TEST(ImageFile, PpmKinds) {
  // Samples are scaled by 255 / maxval and rounded: 512 of 1023 is 127.6 and gives 128, 510 gives
  // 127, and 50 of 100 is 127.5 and goes up to 128. A sample above maxval counts as maxval. From
  // 256 on, each sample takes two bytes, high byte first. The strings state their length because
  // they contain zeros.
  struct Case {
    const char* name;
    std::string file;
    std::string first;
    std::string second;
  } cases[] = {
      {"grey", std::string("P5 2 1 255\n\x0a\xc8", 13), Bgr(10, 10, 10), Bgr(200, 200, 200)},
      {"grey, maxval 1023", std::string("P5\n2 1\n1023\n\x02\x00\x03\xff", 16), Bgr(128, 128, 128),
       Bgr(255, 255, 255)},
      {"grey, maxval 1023, rounding down", std::string("P5\n2 1\n1023\n\x00\x02\x01\xfe", 16),
       Bgr(0, 0, 0), Bgr(127, 127, 127)},
      {"grey, maxval 1", std::string("P5 2 1 1\n\x01\x00", 11), Bgr(255, 255, 255), Bgr(0, 0, 0)},
      {"grey, above maxval", std::string("P5 2 1 100\n\xff\x32", 13), Bgr(255, 255, 255),
       Bgr(128, 128, 128)},
      {"colour, 16 bits",
       std::string("P6 2 1 65535\n\x80\x80\x40\x00\xff\xff\x00\x00\x00\x81\xff\x7e", 25),
       Bgr(255, 64, 128), Bgr(254, 1, 0)},
      {"colour, maxval 7", std::string("P6 2 1 7\n\x07\x00\x03\x01\x02\x04", 15), Bgr(109, 0, 255),
       Bgr(146, 73, 36)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded decoded = Decode(Bytes(c.file.begin(), c.file.end()));
    ASSERT_TRUE(decoded.bitmap) << decoded.error;
    EXPECT_EQ(Pixel(*decoded.bitmap, 0, 0), c.first);
    EXPECT_EQ(Pixel(*decoded.bitmap, 1, 0), c.second);
  }
}

}  // namespace

namespace {

// Runs `work` in a child process; the growth of the child's peak resident
// memory while it ran, in kilobytes, or -1 when the child failed.
long PeakGrowthKb(const std::function<bool()>& work) {
  // Carries one number from the child to the parent. The child's memory is a copy, so whatever
  // else `work` changes, captured variables included, is lost when it exits.
  int channel[2];
  if (pipe(channel) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    rusage before;
    // ru_maxrss is a high-water mark that never falls. Memory that fits under a peak reached
    // earlier therefore does not show in the difference.
    getrusage(RUSAGE_SELF, &before);
    const bool ok = work();
    rusage after;
    getrusage(RUSAGE_SELF, &after);
    const long growth = ok ? after.ru_maxrss - before.ru_maxrss : -1;
    const ssize_t wrote = write(channel[1], &growth, sizeof growth);
    // _exit ends the child without the exit handlers and stdio buffers it inherited, which belong
    // to the parent's test run.
    _exit(wrote == sizeof growth ? 0 : 1);
  }
  // The parent has to close its own writing end; otherwise the read below would wait forever if
  // the child died without writing.
  close(channel[1]);
  long growth = -1;
  if (read(channel[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // The figure counts only if the child also ended normally with code 0. A crash in `work`
  // therefore comes out as -1, like a `work` that returned false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? growth : -1;
}

// Far less than any of the pictures below would take.
const long kLittleMemoryKb = 64 * 1024;

struct Bomb {
  const char* name;
  Bytes file;
};

// True when `file` is refused as too large.
bool RefusedAsTooLarge(const Bytes& file) {
  // Returns a plain bool instead of using the test macros, because it runs in the child of
  // PeakGrowthKb, whose recorded failures the parent would not see.
  std::string error;
  kiv::BitmapBuffer* bitmap = kiv::DecodeImage(file.data(), file.size(), &error);
  delete bitmap;
  return bitmap == nullptr && error == "image too large";
}

TEST(ImageFile, BombsAreRefusedFromTheirHeader) {
  JpegSpec progressive;
  progressive.progressive = true;
  progressive.width = 16;
  progressive.height = 16;
  const Bytes smallProgressive = WriteJpeg(progressive, RedAndBlue(16, 16));
  JpegSpec baseline;
  baseline.width = 16;
  baseline.height = 16;
  const Bytes smallBaseline = WriteJpeg(baseline, RedAndBlue(16, 16));
  const std::string ppm = "P6\n50000 50000\n255\n";
  const std::string pgm = "P5\n50000 50000\n65535\n";
  // 0xc2 marks a progressive frame and 0xc0 a baseline one. 26700 x 26700 pixels of 3 bytes are
  // 2,138,670,000 bytes; a progressive decoder also holds 2 bytes per coefficient for the whole
  // picture, here 6 a pixel, about 4.3 billion more.
  const Bomb bombs[] = {
      // Its pixels fit the cap, its coefficients and pixels together do not.
      {"progressive JPEG of 26700 x 26700", JpegClaiming(smallProgressive, 0xc2, 26700, 26700)},
      {"JPEG of 30000 x 30000", JpegClaiming(smallBaseline, 0xc0, 30000, 30000)},
      {"PPM of 50000 x 50000", Bytes(ppm.begin(), ppm.end())},
      {"PGM of 50000 x 50000", Bytes(pgm.begin(), pgm.end())},
  };
  for (const Bomb& bomb : bombs) {
    SCOPED_TRACE(bomb.name);
    const long growth = PeakGrowthKb([&] { return RefusedAsTooLarge(bomb.file); });
    // -1 covers both a file that was not refused with the right message and a child that failed,
    // so this is the test of the refusal itself; the line below it tests its cost.
    ASSERT_GE(growth, 0) << "not refused as too large";
    EXPECT_LT(growth, kLittleMemoryKb);
  }
}

}  // namespace

namespace {

// A directory of its own for the files a test writes, removed afterwards.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/kiv-imagefile-XXXXXX";
    // mkdtemp replaces the six X in place, so the string holds the real name afterwards. On
    // failure m_path stays empty, which tells the destructor that there is nothing to remove.
    if (mkdtemp(&pattern[0]) != nullptr) m_path = pattern;
  }
  ~TemporaryDirectory() {
    if (!m_path.empty()) {
      // The path is quoted for the shell, as TMPDIR may contain spaces. This runs when the test's
      // scope ends, after which no path from File can be opened.
      const std::string command = "rm -rf '" + m_path + "'";
      EXPECT_EQ(std::system(command.c_str()), 0);
    }
  }
  // A copy would remove the directory at its own end, while the first object still used it.
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  std::string File(const char* name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// Gives an empty vector when the file cannot be opened. A fixture that could not be written thus
// ends as a decoding failure in the test that asked for it.
Bytes ReadFile(const std::string& path) {
  Bytes bytes;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  unsigned char block[4096];
  std::size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
    bytes.insert(bytes.end(), block, block + got);
  }
  std::fclose(file);
  return bytes;
}

// The defaults describe an uncompressed RGB picture of 3 x 2 in strips of one row; each test
// changes the fields it is about. An orientation of 0 or an empty `make` leaves that tag out of
// the file.
struct TiffSpec {
  std::uint32_t width = 3;
  std::uint32_t height = 2;
  std::uint16_t bits = 8;
  std::uint16_t samples = 3;
  std::uint16_t photometric = PHOTOMETRIC_RGB;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t compression = COMPRESSION_NONE;
  std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
  std::uint32_t tile = 0;  // tiles of tile x tile pixels when not 0, else strips of a row
  bool alpha = false;      // the last sample is alpha
  kiv::ImageMetadata metadata;
  std::uint16_t orientation = 0;
  std::string make;
};

// Sample s of pixel (x, y), as the test files hold it (8 or 16 bits).
unsigned int TiffSample(std::uint32_t x, std::uint32_t y, unsigned int s, unsigned int bits) {
  // The terms are even, so the value is even and at most 254. For 16 bits it is multiplied by 257,
  // which scales back to exactly the same byte. The 100 added to sample 1 is less than half of 257
  // and must vanish in rounding, and 254 * 257 + 100 = 65378 still fits.
  const unsigned int value = (x * 70 + y * 30 + s * 50 + 20) % 256;
  return bits == 8 ? value : value * 257 + (s == 1 ? 100 : 0);
}

// Writes the file through libtiff and reads its bytes back.
Bytes WriteTiff(const TemporaryDirectory& directory, const TiffSpec& fixture) {
  const std::string path = directory.File("picture.tif");
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) return Bytes();
  // The tags are set before any pixel is written, because libtiff lays out its strips and tiles
  // from them.
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, fixture.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, fixture.height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, fixture.bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, fixture.samples);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, fixture.photometric);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, fixture.planar);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, fixture.compression);
  TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, fixture.sampleFormat);
  if (fixture.alpha) {
    const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  const kiv::ImageMetadata& metadata = fixture.metadata;
  if (metadata.m_density != 0) {
    // TIFFSetField takes variable arguments and trusts the tag to know their types. The cast makes
    // the integer arrive as a floating-point number, as the resolution tags expect; the counts
    // below are cast to 32 bits for the same reason.
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(metadata.m_density));
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(metadata.m_density));
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  }
  if (!metadata.m_icc.empty()) {
    TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(metadata.m_icc.size()),
                 metadata.m_icc.data());
  }
  if (!metadata.m_xmp.empty()) {
    TIFFSetField(tiff, TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(metadata.m_xmp.size()),
                 metadata.m_xmp.data());
  }
  if (fixture.orientation != 0) TIFFSetField(tiff, TIFFTAG_ORIENTATION, fixture.orientation);
  if (!fixture.make.empty()) TIFFSetField(tiff, TIFFTAG_MAKE, fixture.make.c_str());
  // In separate planes each block holds a single sample per pixel and the blocks of one plane
  // follow those of another, so the outer loop runs once per sample. Otherwise it runs once and
  // the samples sit side by side.
  const bool planes = fixture.planar == PLANARCONFIG_SEPARATE;
  const unsigned int perPixel = planes ? 1 : fixture.samples;
  const unsigned int bytes = fixture.bits / 8;
  // A strip is treated as a block as wide as the picture and one row high, so that strips and
  // tiles share the loops below.
  const std::uint32_t across = fixture.tile != 0 ? fixture.tile : fixture.width;
  const std::uint32_t down = fixture.tile != 0 ? fixture.tile : 1;
  if (fixture.tile != 0) {
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, fixture.tile);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, fixture.tile);
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 1);
  }
  for (unsigned int plane = 0; plane < (planes ? fixture.samples : 1u); ++plane) {
    for (std::uint32_t y0 = 0; y0 < fixture.height; y0 += down) {
      for (std::uint32_t x0 = 0; x0 < fixture.width; x0 += across) {
        // A tile is stored at full size even where it hangs over the edge. A picture of 37 x 21 in
        // tiles of 16 has 3 x 2 of them, and the part outside the picture stays 0.
        Bytes block(std::size_t(across) * down * perPixel * bytes, 0);
        for (std::uint32_t y = 0; y < down && y0 + y < fixture.height; ++y) {
          for (std::uint32_t x = 0; x < across && x0 + x < fixture.width; ++x) {
            for (unsigned int s = 0; s < perPixel; ++s) {
              const unsigned int value =
                  TiffSample(x0 + x, y0 + y, planes ? plane : s, fixture.bits);
              unsigned char* at = &block[((y * across + x) * perPixel + s) * bytes];
              if (bytes == 1) {
                at[0] = value;
              } else {
                // 16-bit samples are handed over in the machine's own byte order, as libtiff
                // expects; copying by memcpy avoids any demand on alignment.
                const std::uint16_t wide = value;
                std::memcpy(at, &wide, sizeof wide);
              }
            }
          }
        }
        if (fixture.tile != 0) {
          TIFFWriteEncodedTile(tiff, TIFFComputeTile(tiff, x0, y0, 0, plane), block.data(),
                               block.size());
        } else {
          TIFFWriteEncodedStrip(tiff, TIFFComputeStrip(tiff, y0, plane), block.data(),
                                block.size());
        }
      }
    }
  }
  // Closing writes out the directory, so the file can be read back only after this.
  TIFFClose(tiff);
  return ReadFile(path);
}

// The pixel the reader should make of (x, y).
std::string TiffPixel(const TiffSpec& fixture, std::uint32_t x, std::uint32_t y) {
  unsigned int channel[3];
  for (unsigned int s = 0; s < 3; ++s) {
    // Grey files have one or two samples, of which the first fills all three channels and the
    // second, alpha, plays no part. For RGB with alpha the fourth sample is never asked for.
    const unsigned int value = TiffSample(x, y, fixture.samples < 3 ? 0 : s, fixture.bits);
    channel[s] = fixture.bits == 8 ? value : (value * 255 + 32767) / 65535;
    // With white as zero the scale runs backwards, so a stored 20 has to come out as 235.
    if (fixture.photometric == PHOTOMETRIC_MINISWHITE) channel[s] = 255 - channel[s];
  }
  return Bgr(channel[2], channel[1], channel[0]);
}

TEST(ImageFile, TiffKinds) {
  TemporaryDirectory directory;
  TiffSpec strips;
  TiffSpec tiles;
  tiles.width = 37;
  tiles.height = 21;
  tiles.tile = 16;
  TiffSpec planar;
  planar.planar = PLANARCONFIG_SEPARATE;
  TiffSpec planarTiles = tiles;
  planarTiles.planar = PLANARCONFIG_SEPARATE;
  // 16-bit RGB with a fourth sample as alpha. The untyped variant further down is a copy of it, so
  // the two differ only in the sample format.
  TiffSpec deep;
  deep.bits = 16;
  deep.samples = 4;
  deep.alpha = true;
  TiffSpec grey;
  grey.samples = 1;
  grey.photometric = PHOTOMETRIC_MINISBLACK;
  TiffSpec deepGrey = grey;
  deepGrey.bits = 16;
  TiffSpec white = grey;
  white.photometric = PHOTOMETRIC_MINISWHITE;
  TiffSpec greyAlpha = grey;
  greyAlpha.samples = 2;
  greyAlpha.alpha = true;
  greyAlpha.planar = PLANARCONFIG_SEPARATE;
  TiffSpec lzw;
  lzw.compression = COMPRESSION_LZW;
  lzw.width = 40;
  TiffSpec deflate = tiles;
  deflate.compression = COMPRESSION_ADOBE_DEFLATE;
  deflate.bits = 16;
  TiffSpec untyped;
  // Files may state that the kind of their samples is undefined. The reader is expected to take
  // them as unsigned integers, with the same pixels as a file that says so.
  untyped.sampleFormat = SAMPLEFORMAT_VOID;
  TiffSpec untypedDeep = deep;
  untypedDeep.sampleFormat = SAMPLEFORMAT_VOID;
  const struct Case {
    const char* name;
    TiffSpec fixture;
  } cases[] = {
      {"strips", strips},
      {"tiles", tiles},
      {"planes", planar},
      {"tiles in planes", planarTiles},
      {"16 bits and alpha", deep},
      {"grey", grey},
      {"16-bit grey", deepGrey},
      {"white is zero", white},
      {"grey and alpha in planes", greyAlpha},
      {"LZW", lzw},
      {"deflated 16-bit tiles", deflate},
      {"samples of no stated kind", untyped},
      {"16-bit samples of no stated kind", untypedDeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded decoded = Decode(WriteTiff(directory, c.fixture));
    ASSERT_TRUE(decoded.bitmap) << decoded.error;
    ASSERT_EQ(decoded.bitmap->Width(), c.fixture.width);
    ASSERT_EQ(decoded.bitmap->Height(), c.fixture.height);
    for (std::uint32_t y = 0; y < c.fixture.height; ++y) {
      for (std::uint32_t x = 0; x < c.fixture.width; ++x) {
        ASSERT_EQ(Pixel(*decoded.bitmap, x, y), TiffPixel(c.fixture, x, y)) << x << ", " << y;
      }
    }
  }

  TiffSpec cmyk = grey;
  cmyk.photometric = PHOTOMETRIC_SEPARATED;
  cmyk.samples = 4;
  Decoded decoded = Decode(WriteTiff(directory, cmyk));
  EXPECT_FALSE(decoded.bitmap);
  EXPECT_EQ(decoded.error, "unsupported TIFF kind (grey, RGB or palette only)");
}

// A TIFF of `bits` per sample, 1 to 8, one sample a pixel: grey, or indices
// into a palette whose entry i is (i * 4096, 65535 - i * 4096, i * 1000);
// strips of two rows. Index of (x, y): IndexAt, which no flip keeps.
unsigned int IndexAt(std::uint32_t x, std::uint32_t y, unsigned int entries) {
  // The divisions make the steps uneven: with 16 entries a row begins 0, 1, 2, 4, 5, 6, 8. Read
  // backwards or upside down the picture differs, so a reader that applied the orientation would
  // be caught.
  return (x + x / 3 + 2 * y + y / 2) % entries;
}

// Packs the indices by hand, since libtiff takes strips of fewer than 8 bits already packed. An
// orientation of 0 writes no tag. The result is empty if the file cannot be created.
Bytes WriteIndexedTiff(const TemporaryDirectory& directory, std::uint16_t bits, bool palette,
                       std::uint32_t width, std::uint32_t height, std::uint16_t orientation) {
  const std::string path = directory.File("indexed.tif");
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) return Bytes();
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, palette ? PHOTOMETRIC_PALETTE : PHOTOMETRIC_MINISBLACK);
  const std::size_t entries = std::size_t(1) << bits;
  std::vector<std::uint16_t> red(entries), green(entries), blue(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    // With 256 entries the products pass 65535 and are cut to 16 bits. Entry 17 is 69632, stored
    // as 4096, whose high byte is 16; the test's own 69632 >> 8 is 272, which is 16 again once cut
    // to a byte.
    red[i] = static_cast<std::uint16_t>(i * 4096);
    green[i] = static_cast<std::uint16_t>(65535 - i * 4096);
    blue[i] = static_cast<std::uint16_t>(i * 1000);
  }
  // libtiff derives the length of the three arrays from the bits per sample, so that tag must be
  // set before this one.
  if (palette) TIFFSetField(tiff, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
  if (orientation != 0) TIFFSetField(tiff, TIFFTAG_ORIENTATION, orientation);
  const std::uint32_t down = 2;
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, down);
  // Rows are filled up to whole bytes: 21 pixels take 3 bytes at 1 bit, 6 at 2 bits and 11 at 4
  // bits.
  const std::size_t rowBytes = (std::size_t(width) * bits + 7) / 8;
  for (std::uint32_t y0 = 0; y0 < height; y0 += down) {
    // The last strip may be shorter; at a height of 19 the strip that starts at row 18 has one
    // row.
    const std::uint32_t rows = std::min(down, height - y0);
    Bytes block(rowBytes * rows, 0);
    for (std::uint32_t y = 0; y < rows; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const unsigned int index = IndexAt(x, y0 + y, entries);
        const std::size_t bit = std::size_t(x) * bits;
        // The first pixel goes into the highest bits. At 2 bits, pixel 1 begins at bit 2 and is
        // shifted left by 8 - 2 - 2 = 4. Combining with OR relies on the block having been filled
        // with zeros.
        block[y * rowBytes + bit / 8] |= index << (8 - bits - bit % 8);
      }
    }
    TIFFWriteEncodedStrip(tiff, TIFFComputeStrip(tiff, y0, 0), block.data(), block.size());
  }
  TIFFClose(tiff);
  return ReadFile(path);
}

// What every viewer opens: palettes and samples of fewer than 8 bits, as
// stored whatever their orientation says, which only the metadata keeps.
TEST(ImageFile, TiffPalettesAndFewBits) {
  TemporaryDirectory directory;
  const struct Case {
    const char* name;
    std::uint16_t bits;
    bool palette;
  } cases[] = {
      {"1-bit grey", 1, false},   {"2-bit grey", 2, false},   {"4-bit grey", 4, false},
      {"4-bit palette", 4, true}, {"8-bit palette", 8, true},
  };
  const std::uint32_t width = 21;
  const std::uint32_t height = 19;
  for (const Case& c : cases) {
    for (std::uint16_t orientation = 0; orientation <= 8; ++orientation) {
      SCOPED_TRACE(std::string(c.name) + ", orientation " + std::to_string(orientation));
      kiv::ImageMetadata read;
      Decoded decoded = DecodeWithMetadata(
          WriteIndexedTiff(directory, c.bits, c.palette, width, height, orientation), &read);
      ASSERT_TRUE(decoded.bitmap) << decoded.error;
      // The loop goes through all eight orientations and 0, which stands for a file without the
      // tag and is what ExifOrientation has to answer then.
      EXPECT_EQ(kiv::ExifOrientation(read.m_exif), orientation);
      ASSERT_EQ(decoded.bitmap->Width(), width);
      const unsigned int entries = 1u << c.bits;
      for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
          const unsigned int index = IndexAt(x, y, entries);
          // Palette entries are reduced to their high byte, without rounding: a blue of 3000 gives
          // 11, where rounding would give 12. Grey divides evenly, as 255 is a multiple of 1, 3
          // and 15.
          const std::string expected =
              c.palette ? Bgr((index * 1000) >> 8, (65535 - index * 4096) >> 8, (index * 4096) >> 8)
                        : Bgr(index * 255 / (entries - 1), index * 255 / (entries - 1),
                              index * 255 / (entries - 1));
          ASSERT_EQ(Pixel(*decoded.bitmap, x, y), expected) << x << ", " << y;
        }
      }
    }
  }
}

TEST(ImageFile, TiffMetadataAndDamage) {
  TemporaryDirectory directory;
  TiffSpec fixture;
  fixture.metadata = SampleMetadata(300);
  // WriteTiff does not write the EXIF field, so it is cleared to make the comparison fair. With
  // neither orientation nor camera tags in the file, the reader must return no EXIF block at all.
  fixture.metadata.m_exif.clear();
  const Bytes file = WriteTiff(directory, fixture);
  kiv::ImageMetadata read;
  Decoded decoded = DecodeWithMetadata(file, &read);
  ASSERT_TRUE(decoded.bitmap) << decoded.error;
  ExpectMetadata(read, fixture.metadata);

  // The file's own orientation and camera tags make an EXIF block.
  fixture.orientation = 6;
  fixture.make = "Camera maker";
  decoded = DecodeWithMetadata(WriteTiff(directory, fixture), &read);
  ASSERT_TRUE(decoded.bitmap) << decoded.error;
  EXPECT_EQ(kiv::ExifOrientation(read.m_exif), 6);
  // 271 is the number of the camera maker's tag, the one text among those this file carries.
  const std::vector<std::pair<int, std::string>> texts = {{271, "Camera maker"}};
  EXPECT_EQ(kiv::ExifImageTexts(read.m_exif), texts);

  // The camera's EXIF sub-IFD, as libtiff writes it, joins the block.
  {
    const std::string path = directory.File("camera.tif");
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    // The EXIF directory is written first because the main one needs its offset.
    // TIFFWriteCustomDirectory returns that offset, and a fresh main directory is then started and
    // pointed to it through the EXIF tag.
    ASSERT_EQ(TIFFCreateEXIFDirectory(tiff), 0);
    TIFFSetField(tiff, EXIFTAG_DATETIMEORIGINAL, "2026:12:24 05:00:00");
    TIFFSetField(tiff, EXIFTAG_EXPOSURETIME, 0.5);
    const std::uint16_t iso = 800;
    TIFFSetField(tiff, EXIFTAG_ISOSPEEDRATINGS, 1, &iso);
    std::uint64_t offset = 0;
    ASSERT_TRUE(TIFFWriteCustomDirectory(tiff, &offset));
    TIFFFreeDirectory(tiff);
    TIFFCreateDirectory(tiff);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 1);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_EXIFIFD, offset);
    const unsigned char pixel[3] = {1, 2, 3};
    ASSERT_EQ(TIFFWriteScanline(tiff, const_cast<unsigned char*>(pixel), 0, 0), 1);
    TIFFClose(tiff);
    decoded = DecodeWithMetadata(ReadFile(path), &read);
    ASSERT_TRUE(decoded.bitmap) << decoded.error;
    const std::vector<kiv::ExifTag> photo = kiv::ExifPhotoTags(read.m_exif);
    std::map<int, kiv::ExifTag> byNumber;
    for (const kiv::ExifTag& tag : photo) byNumber[tag.m_tag] = tag;
    ASSERT_EQ(byNumber.count(EXIFTAG_DATETIMEORIGINAL), 1u);
    EXPECT_EQ(byNumber[EXIFTAG_DATETIMEORIGINAL].m_bytes, "2026:12:24 05:00:00");
    EXPECT_EQ(byNumber[EXIFTAG_ISOSPEEDRATINGS].m_numbers, std::vector<double>{800});
    // A rational comes back as two numbers, numerator and denominator, so an exposure of 0.5 reads
    // as 1 and 2. The sensitivity above is a plain integer and gives a single one.
    EXPECT_EQ(byNumber[EXIFTAG_EXPOSURETIME].m_numbers, (std::vector<double>{1, 2}));
  }

  // Strips are written after the header, the directory after them; a cut
  // in the metadata's values would only lose those.
  const Bytes plain = WriteTiff(directory, TiffSpec());
  for (std::size_t size = 0; size < plain.size(); ++size) {
    decoded = Decode(plain, size);
    ASSERT_FALSE(decoded.bitmap) << "a cut file of " << size << " bytes decoded";
    EXPECT_FALSE(decoded.error.empty());
  }
}

// Has no place for a density, as WriteWebp writes none; a test comparing whole records must leave
// that field at 0.
struct WebpSpec {
  bool lossless = true;
  bool alpha = false;
  kiv::ImageMetadata metadata;
};

// Left half red, right half blue, 8 x 4, through libwebp's encoder and
// (for metadata) its muxer.
Bytes WriteWebp(const WebpSpec& fixture) {
  const int width = 8;
  const int height = 4;
  Bytes pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The encoder functions called below take blue first, so {0, 0, 250} is red.
      pixels.insert(pixels.end(), {static_cast<unsigned char>(x < 4 ? 0 : 250), 0,
                                   static_cast<unsigned char>(x < 4 ? 250 : 0)});
      // Half transparent, which must not change the colour read back. A value of 0 would not do,
      // since libwebp's simple lossless encoder may alter the colour of fully transparent pixels.
      if (fixture.alpha) pixels.push_back(128);
    }
  }
  const int stride = width * (fixture.alpha ? 4 : 3);
  uint8_t* encoded = nullptr;
  std::size_t size = 0;
  if (fixture.lossless) {
    size = fixture.alpha ? WebPEncodeLosslessBGRA(pixels.data(), width, height, stride, &encoded)
                         : WebPEncodeLosslessBGR(pixels.data(), width, height, stride, &encoded);
  } else {
    size = fixture.alpha ? WebPEncodeBGRA(pixels.data(), width, height, stride, 90, &encoded)
                         : WebPEncodeBGR(pixels.data(), width, height, stride, 90, &encoded);
  }
  Bytes file(encoded, encoded + size);
  WebPFree(encoded);
  const kiv::ImageMetadata& metadata = fixture.metadata;
  // Without metadata the encoder's output is already a complete file. Otherwise the muxer wraps
  // that picture in a container with room for the extra chunks.
  if (metadata.m_icc.empty() && metadata.m_exif.empty() && metadata.m_xmp.empty()) return file;
  WebPMux* mux = WebPMuxNew();
  const WebPData image = {file.data(), file.size()};
  // The 1 asks the muxer to copy the data, so it does not depend on the buffers passed in. The
  // chunk names below are four characters each, which is why "XMP " ends in a space.
  WebPMuxSetImage(mux, &image, 1);
  const std::pair<const char*, const std::string*> chunks[] = {
      {"ICCP", &metadata.m_icc}, {"EXIF", &metadata.m_exif}, {"XMP ", &metadata.m_xmp}};
  for (const auto& chunk : chunks) {
    if (chunk.second->empty()) continue;
    const WebPData data = {reinterpret_cast<const uint8_t*>(chunk.second->data()),
                           chunk.second->size()};
    WebPMuxSetChunk(mux, chunk.first, &data, 1);
  }
  WebPData assembled;
  WebPDataInit(&assembled);
  WebPMuxAssemble(mux, &assembled);
  file.assign(assembled.bytes, assembled.bytes + assembled.size);
  // The assembled file lives in memory that libwebp allocated, so it is released through the
  // library once copied.
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  return file;
}

TEST(ImageFile, WebpKinds) {
  WebpSpec lossy;
  lossy.lossless = false;
  WebpSpec lossyAlpha = lossy;
  lossyAlpha.alpha = true;
  WebpSpec alpha;
  alpha.alpha = true;
  WebpSpec described;
  described.metadata = SampleMetadata(0);
  const struct Case {
    const char* name;
    WebpSpec fixture;
    // The largest error allowed per channel: lossless files must match exactly, lossy ones to
    // within 16.
    int slack;
  } cases[] = {
      {"lossless", WebpSpec(), 0},          {"lossless with alpha", alpha, 0}, {"lossy", lossy, 16},
      {"lossy with alpha", lossyAlpha, 16}, {"with metadata", described, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kiv::ImageMetadata read;
    const Bytes file = WriteWebp(c.fixture);
    Decoded decoded = DecodeWithMetadata(file, &read);
    ASSERT_TRUE(decoded.bitmap) << decoded.error;
    EXPECT_EQ(decoded.bitmap->Width(), 8u);
    EXPECT_TRUE(Near(Pixel(*decoded.bitmap, 0, 0), Bgr(0, 0, 250), c.slack));
    EXPECT_TRUE(Near(Pixel(*decoded.bitmap, 7, 3), Bgr(250, 0, 0), c.slack));
    ExpectMetadata(read, c.fixture.metadata);
    // Goes through every length short of the whole, with no trailer to make an exception for:
    // losing even the last byte must refuse the file, also where that byte belongs to metadata.
    for (std::size_t size = 0; size < file.size(); ++size) {
      decoded = Decode(file, size);
      ASSERT_FALSE(decoded.bitmap) << "a cut file of " << size << " bytes decoded";
      EXPECT_FALSE(decoded.error.empty());
    }
  }
}

}  // namespace

namespace {

// Returns nothing because ASSERT_NE can be used only in a void function. Opening with "wb" empties
// an existing file, so tests can use one path again and again.
void WriteFile(const std::string& path, const Bytes& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  if (!bytes.empty()) {
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  }
  std::fclose(file);
}

struct Loaded {
  std::unique_ptr<kiv::BitmapBuffer> bitmap;
  kiv::ImageMetadata metadata;
  std::string error;
};

// The counterpart of DecodeWithMetadata for a file on disk. The metadata is part of the result, so
// each load starts from an empty record.
Loaded Load(const std::string& path) {
  Loaded result;
  result.bitmap.reset(kiv::LoadImageFile(path.c_str(), &result.metadata, &result.error));
  return result;
}

std::string AllRows(const kiv::BitmapBuffer& bitmap) {
  const unsigned char* rows = bitmap.Lock(0, bitmap.Height());
  std::string bytes(reinterpret_cast<const char*>(rows), bitmap.ByteSize());
  bitmap.Unlock(rows);
  return bytes;
}

// Files are read a block at a time, memory all at once: the same pictures.
TEST(ImageFile, FilesReadAsMemoryDoes) {
  TemporaryDirectory directory;
  JpegSpec jpeg;
  jpeg.width = 300;
  jpeg.height = 300;
  jpeg.progressive = true;
  jpeg.metadata = SampleMetadata(0);
  // The profile reaches 200256 bytes, spread over four markers, so that it cannot fit in one small
  // block read from the file.
  for (int i = 0; i < 200000; ++i) jpeg.metadata.m_icc.push_back(static_cast<char>(i * 7));
  PngFixture png = Png(PNG_COLOR_TYPE_RGB, 16, 300, 300, Bytes(300 * 300 * 6));
  for (std::size_t i = 0; i < png.samples.size(); ++i) png.samples[i] = i * 13 + i / 1000;
  png.interlaced = true;
  png.metadata = SampleMetadata(72);
  TiffSpec tiff;
  tiff.width = 300;
  tiff.height = 200;
  tiff.tile = 64;
  tiff.compression = COMPRESSION_LZW;
  std::string ppm = "P6\n300 300\n# a comment\n1023\n";
  for (int i = 0; i < 300 * 300 * 3; ++i) {
    // The high byte is kept to 0 to 3, so each two-byte sample stays within the maxval of 1023.
    ppm.push_back(static_cast<char>((i / 7) & 3));
    ppm.push_back(static_cast<char>(i));
  }
  WebpSpec webp;
  webp.metadata = SampleMetadata(0);
  const struct Case {
    const char* name;
    Bytes file;
  } cases[] = {
      {"JPEG", WriteJpeg(jpeg, RedAndBlue(300, 300))},
      {"PNG", WritePng(png)},
      {"TIFF", WriteTiff(directory, tiff)},
      {"PPM", Bytes(ppm.begin(), ppm.end())},
      {"WebP", WriteWebp(webp)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = directory.File("picture");
    WriteFile(path, c.file);
    kiv::ImageMetadata fromMemory;
    Decoded decoded = DecodeWithMetadata(c.file, &fromMemory);
    ASSERT_TRUE(decoded.bitmap) << decoded.error;
    Loaded loaded = Load(path);
    ASSERT_TRUE(loaded.bitmap) << loaded.error;
    // The whole buffers are compared, and the metadata after them. DecodeImage was checked against
    // known pixels in the tests above, so equality with it is enough here.
    EXPECT_EQ(AllRows(*loaded.bitmap), AllRows(*decoded.bitmap));
    ExpectMetadata(loaded.metadata, fromMemory);

    // Half of each file must be refused from disk as it is from memory. find(...) == 0 tests that
    // the message starts with the given text, leaving room for details after "truncated".
    WriteFile(path, Bytes(c.file.begin(), c.file.begin() + c.file.size() / 2));
    loaded = Load(path);
    EXPECT_FALSE(loaded.bitmap);
    EXPECT_EQ(loaded.error.find("cannot load '" + path + "': truncated"), 0u) << loaded.error;
  }
}

TEST(ImageFile, OnlyRegularFilesAreRead) {
  TemporaryDirectory directory;
  const std::string fifo = directory.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = directory.File("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // A FIFO without a writer would block a reader that waited for one.
  for (const std::string& path : {fifo, folder, std::string("/dev/zero")}) {
    Loaded loaded = Load(path);
    EXPECT_FALSE(loaded.bitmap);
    EXPECT_EQ(loaded.error, "cannot load '" + path + "': not a regular file");
  }
  // A path that cannot be opened has a wording of its own, "cannot open" with the system's reason,
  // apart from the "cannot load" of a file that opens but is refused.
  Loaded missing = Load(directory.File("missing"));
  EXPECT_EQ(missing.error,
            "cannot open '" + directory.File("missing") + "': No such file or directory");
}

// Files of 3 GB that hold almost nothing: the header is all that is read.
// A 4 x 1 TIFF whose ICC profile is 1.9 GB of zeros (a sparse file): the
// profile is left unread, the picture loads with little memory.
TEST(ImageFile, TiffProfilesPastTheCapAreNotRead) {
  TemporaryDirectory directory;
  const std::string path = directory.File("profile.tif");
  const std::uint32_t profile = 1900000000;
  // Header, 12 bytes of pixels, then the directory: ten entries of
  // (tag, type, count, value), the ICC profile's pointing past them.
  Bytes file = {'I', 'I', 42, 0, 20, 0, 0, 0};
  for (int i = 0; i < 4; ++i) file.insert(file.end(), {10, 20, 30});
  // TIFF wants the entries in rising order of tag. The strip is at offset 8 and 12 bytes long; the
  // profile's offset is 20 + 2 + 120 + 4 = 146, past the entry count, the ten entries and the
  // next-directory offset, which is exactly where the file written here ends.
  const std::uint32_t entries[][4] = {
      {256, 3, 1, 4},  {257, 3, 1, 1},
      {258, 3, 1, 8},  {259, 3, 1, 1},
      {262, 3, 1, 2},  {273, 4, 1, 8},
      {277, 3, 1, 3},  {278, 3, 1, 1},
      {279, 4, 1, 12}, {34675, 7, profile, 20 + 2 + 10 * 12 + 4},
  };
  file.insert(file.end(), {10, 0});
  for (const auto& entry : entries) {
    // Tag and type take two bytes each, count and value four, low byte first to match the "II"
    // header: 12 bytes an entry.
    for (int i = 0; i < 2; ++i) file.push_back(static_cast<unsigned char>(entry[0] >> (8 * i)));
    for (int i = 0; i < 2; ++i) file.push_back(static_cast<unsigned char>(entry[1] >> (8 * i)));
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<unsigned char>(entry[2] >> (8 * i)));
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<unsigned char>(entry[3] >> (8 * i)));
  }
  file.insert(file.end(), {0, 0, 0, 0});
  WriteFile(path, file);
  // Extends the file to the length the profile claims without writing anything, so the profile is
  // truly there to be read and only the reader's own limit keeps it out.
  ASSERT_EQ(truncate(path.c_str(), off_t(file.size()) + profile), 0);
  const long growth = PeakGrowthKb([&] {
    Loaded loaded = Load(path);
    return loaded.bitmap != nullptr && loaded.metadata.m_icc.empty();
  });
  EXPECT_GE(growth, 0) << "not loaded, or the profile kept";
  // 512 MB, a looser bound than in the other tests but well below the 1.9 GB that reading the
  // profile would take.
  EXPECT_LT(growth, 8 * kLittleMemoryKb);
}

TEST(ImageFile, SparseFilesAreNotReadWhole) {
  TemporaryDirectory directory;
  // The cast comes before the shift, as 3 << 30 does not fit a 32-bit int.
  const off_t size = off_t(3) << 30;
  // A WebP extended header: the RIFF size claims nearly 3 GB, and the VP8X chunk of 10 bytes holds
  // flags of 0 and the canvas size less one in three bytes each, low byte first. ff 3f 00 is
  // 16383, so the canvas is 16384 x 16384.
  const std::string webpHeader("RIFF\xf4\xff\xff\xbfWEBPVP8X\x0a\0\0\0\0\0\0\0\xff\x3f\0\xff\x3f\0",
                               30);
  const struct Case {
    const char* name;
    std::string start;
    std::string error;
  } cases[] = {
      {"nothing", "", "not an image file kivhost reads"},
      {"a JPEG start", "\xff\xd8\xff", "corrupt JPEG data (extraneous bytes"},
      {"a PNG signature", "\x89PNG\r\n\x1a\n", "corrupt PNG data"},
      {"a TIFF header", std::string("II*\0\x08\0\0\0", 8), "corrupt TIFF data"},
      {"a PPM header", "P6\n60000 20000\n255\n", "image too large"},
      {"a WebP header", webpHeader, "image too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = directory.File("sparse");
    // Writing truncates the file of the case before, so the zeros that follow this start come from
    // the extension below and not from older content.
    WriteFile(path, Bytes(c.start.begin(), c.start.end()));
    ASSERT_EQ(truncate(path.c_str(), size), 0);
    std::string error;
    const long growth = PeakGrowthKb([&] {
      Loaded loaded = Load(path);
      error = loaded.error;
      return !loaded.bitmap;
    });
    EXPECT_GE(growth, 0);
    EXPECT_LT(growth, kLittleMemoryKb);
    // The child's message is not ours to see; the parent reads it again.
    Loaded loaded = Load(path);
    EXPECT_EQ(loaded.error.find("cannot load '" + path + "': " + c.error), 0u) << loaded.error;
  }
}

}  // namespace

namespace {

// A PNG with a hundred text chunks that each inflate to 8 MB: what libpng
// keeps of them is bounded.
TEST(ImageFile, PngTextBombsAreBounded) {
  Bytes file = WritePng(Png(PNG_COLOR_TYPE_RGB, 8, 1, 1, Bytes{1, 2, 3}));
  // Repeated text deflates to a small fraction of its size, so the file stays small although its
  // hundred chunks would inflate to 790 MB together.
  const std::string text(7900000, 'x');
  uLongf packedSize = compressBound(text.size());
  Bytes packed(packedSize);
  ASSERT_EQ(compress2(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(text.data()),
                      text.size(), 9),
            Z_OK);
  // compress2 has replaced the upper bound in packedSize by the real length, and the chunk must
  // not carry the unused rest.
  packed.resize(packedSize);
  // Keyword, compressed, method, no language, no translated keyword.
  const std::string head = std::string("XML:com.adobe.xmp\0\1\0\0\0", 22);
  Bytes chunk;
  // The chunk's length counts the 22 bytes of fields and the packed text, but not the type or the
  // CRC.
  PutBig(&chunk, static_cast<uint32_t>(head.size() + packed.size()));
  chunk.insert(chunk.end(), {'i', 'T', 'X', 't'});
  chunk.insert(chunk.end(), head.begin(), head.end());
  chunk.insert(chunk.end(), packed.begin(), packed.end());
  PutBig(&chunk, Crc(chunk.data() + 4, chunk.size() - 4));
  // The 33 bytes skipped are the signature and the IHDR chunk, which has to stay first. The same
  // chunk goes in a hundred times.
  for (int i = 0; i < 100; ++i) file.insert(file.begin() + 33, chunk.begin(), chunk.end());
  const long growth = PeakGrowthKb([&] {
    std::string error;
    kiv::ImageMetadata metadata;
    std::unique_ptr<kiv::BitmapBuffer> bitmap(
        kiv::DecodeImage(file.data(), file.size(), &metadata, &error));
    // The limit must not cost the picture or the packet: one of the hundred equal texts has to
    // come back whole. The bound below, 128 MB, leaves room for that one but not for all.
    return bitmap && metadata.m_xmp == text;
  });
  ASSERT_GE(growth, 0) << "not decoded, or the XMP packet lost";
  EXPECT_LT(growth, 2 * kLittleMemoryKb);
}

}  // namespace

namespace {

// A JPEG's segments before its first scan, each from its marker on, and
// the rest of the file from that scan's marker.
struct JpegSegments {
  std::vector<Bytes> segments;
  Bytes rest;
};

// Starts after the 2-byte start marker and steps by each segment's length field, which counts
// itself but not the marker, hence 2 + length. It stops at the first scan, whose data has no such
// length. The lengths are trusted, so the input must be a well-formed file such as WriteJpeg
// makes.
JpegSegments Split(const Bytes& file) {
  JpegSegments split;
  std::size_t at = 2;
  while (at + 4 <= file.size() && file[at] == 0xff && file[at + 1] != 0xda) {
    const std::size_t length = (std::size_t(file[at + 2]) << 8) | file[at + 3];
    split.segments.emplace_back(file.begin() + at, file.begin() + at + 2 + length);
    at += 2 + length;
  }
  split.rest.assign(file.begin() + at, file.end());
  return split;
}

// The inverse of Split: it puts the start marker back, then the segments in their present order,
// so an unchanged split gives the same file again.
Bytes Join(const JpegSegments& split) {
  Bytes file = {0xff, 0xd8};
  for (const Bytes& segment : split.segments)
    file.insert(file.end(), segment.begin(), segment.end());
  file.insert(file.end(), split.rest.begin(), split.rest.end());
  return file;
}

// An APPn segment holding `body`.
Bytes AppSegment(int n, const std::string& body) {
  // The length field counts its own two bytes, so a body of 5 bytes is announced as 7. Two bytes
  // hold at most 65535, which limits the body to 65533.
  const std::size_t length = body.size() + 2;
  Bytes segment = {0xff, static_cast<unsigned char>(0xe0 + n),
                   static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  segment.insert(segment.end(), body.begin(), body.end());
  return segment;
}

// The index of the first segment with marker 0xff `marker`.
std::size_t Find(const JpegSegments& split, unsigned char marker) {
  for (std::size_t i = 0; i < split.segments.size(); ++i) {
    if (split.segments[i][1] == marker) return i;
  }
  // When no segment has the marker the result is one past the last index. Callers use the index
  // directly, so they must ask for a marker that the file is sure to have.
  return split.segments.size();
}

// The metadata of `split` once `damage` is done to it; it must still decode.
kiv::ImageMetadata DecodeDamaged(JpegSegments split,
                                 const std::function<void(JpegSegments*)>& damage) {
  // `split` is a copy, so one undamaged original can serve a whole table of cases.
  damage(&split);
  kiv::ImageMetadata read;
  Decoded decoded = DecodeWithMetadata(Join(split), &read);
  EXPECT_TRUE(decoded.bitmap) << decoded.error;
  return read;
}

// The message codes the reader tells apart are the library's own: each
// names the text libjpeg gives for it.
TEST(JpegReader, MessageCodesAreTheLibrarys) {
  jpeg_error_mgr errors;
  // Fills in the library's table of message texts, which is all that is needed here; no decoder is
  // created.
  jpeg_std_error(&errors);
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {JWRN_JPEG_EOF, "Premature end of JPEG file"},
      {JERR_OUT_OF_MEMORY, "Insufficient memory (case %d)"},
      {JERR_BAD_PRECISION, "Unsupported JPEG data precision %d"},
      {JERR_SOF_UNSUPPORTED, "Unsupported JPEG process: SOF type 0x%02x"},
      {JERR_ARITH_NOTIMPL, "Sorry, arithmetic coding is not implemented"},
      {JERR_NOT_COMPILED, "Requested feature was omitted at compile time"},
  };
  for (const auto& c : cases) {
    // The table is indexed by the code just below, so a code beyond its end has to stop the test
    // first.
    ASSERT_LE(c.code, errors.last_jpeg_message);
    EXPECT_STREQ(errors.jpeg_message_table[c.code], c.text) << c.code;
  }
}

// The extended XMP form names an extension by the MD5 of its bytes, in
// hexadecimal capitals: RFC 1321's own examples.
TEST(JpegReader, ExtendedXmpGuidIsTheMd5) {
  const struct {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  // The texts run from 0 bytes, where only MD5's padding is hashed, to 80, which goes past its
  // block of 64.
  for (const auto& c : cases) EXPECT_EQ(kiv::ExtendedXmpGuid(c.text), c.digest) << c.text;
}

// Another writer's extended XMP: the main packet keeps properties of its
// own; the extension's descriptions are joined into it.
TEST(JpegReader, ExtendedXmpIsJoined) {
  const std::string extension =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"r\"><rdf:Description "
      "big=\"" +
      std::string(100000, 'b') + "\"/></rdf:RDF></x:xmpmeta>";
  // The main packet names the extension by this digest, and the reader joins the two only through
  // it, so it must be computed from the very bytes that are split into markers.
  const std::string guid = kiv::ExtendedXmpGuid(extension);
  const std::string main =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"r\"><rdf:Description "
      "title=\"t\" xmpNote:HasExtendedXMP=\"" +
      guid + "\"/></rdf:RDF></x:xmpmeta>";
  std::vector<std::string> markers = kiv::XmpMarkers(extension);
  // One marker for the main packet and two for the extension, whose 100000 and more bytes exceed
  // what one marker holds. The first is replaced by a main packet with a property of its own.
  ASSERT_EQ(markers.size(), 3u);
  markers[0] = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + main;
  JpegSegments split = Split(WriteJpeg(JpegSpec(), RedAndBlue(4, 4)));
  // The chunks in reverse: readers place each at its offset.
  for (const std::string& marker : markers) {
    // Inserting each at the front turns the order round: the file has the second part, then the
    // first, then the main packet that names them.
    split.segments.insert(split.segments.begin(), AppSegment(1, marker));
  }
  kiv::ImageMetadata read;
  Decoded decoded = DecodeWithMetadata(Join(split), &read);
  ASSERT_TRUE(decoded.bitmap) << decoded.error;
  // The extension's description is expected just before the end of the main packet's RDF element,
  // with the title and the reference to the extension still in place.
  EXPECT_EQ(read.m_xmp, main.substr(0, main.find("</rdf:RDF>")) + "<rdf:Description big=\"" +
                            std::string(100000, 'b') + "\"/>" + "</rdf:RDF></x:xmpmeta>");
}

// What every viewer opens: libjpeg's warnings load the picture, the first
// one noted for the log.
TEST(JpegReader, WarningsLoadThePicture) {
  JpegSpec fixture;
  // A density makes WriteJpeg write a JFIF header. It becomes the first segment, whose version the
  // second case changes and after which the first case puts its junk.
  fixture.densityUnit = 1;
  fixture.density = 72;
  const JpegSegments plain = Split(WriteJpeg(fixture, RedAndBlue(4, 4)));
  const struct Case {
    const char* name;
    std::function<void(JpegSegments*)> damage;
    // What the reader should leave in m_note: libjpeg's text for the first warning, or nothing
    // where the damaged block is passed over without one. Byte 9 of the JFIF segment is the major
    // version, after marker, length and "JFIF" with its terminator.
    const char* note;
  } cases[] = {
      {"junk before a marker",
       [](JpegSegments* split) { split->segments[1].insert(split->segments[1].begin(), 3, 0x12); },
       "3 extraneous bytes before marker 0xdb"},
      {"a JFIF of a later major version",
       [](JpegSegments* split) { split->segments[Find(*split, 0xe0)][9] = 2; },
       "Warning: unknown JFIF revision number 2.01"},
      {"a short Adobe block",
       [](JpegSegments* split) {
         split->segments.insert(split->segments.begin(), AppSegment(14, "Adobe"));
       },
       ""},
      {"a broken Photoshop block",
       [](JpegSegments* split) {
         split->segments.insert(split->segments.begin(),
                                AppSegment(13, std::string("Photoshop 3.0\0"
                                                           "8BIM\x04",
                                                           19)));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeDamaged(plain, c.damage).m_note, c.note);
  }
}

// A kind of JPEG that this libjpeg does not decode is named so, not corrupt.
TEST(JpegReader, UnsupportedKindsAreNamed) {
  const JpegSegments plain = Split(WriteJpeg(JpegSpec(), RedAndBlue(4, 4)));
  const struct Case {
    const char* name;
    // Works on the frame segment, where byte 1 is the marker code and byte 4, after the two length
    // bytes, the sample precision.
    std::function<void(Bytes*)> change;
    const char* error;
  } cases[] = {
      {"12-bit samples", [](Bytes* frame) { (*frame)[4] = 12; },
       "unsupported JPEG kind (Unsupported JPEG data precision 12)"},
      {"differential coding", [](Bytes* frame) { (*frame)[1] = 0xc5; },
       "unsupported JPEG kind (Unsupported JPEG process: SOF type 0xc5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JpegSegments split = plain;
    c.change(&split.segments[Find(split, 0xc0)]);
    EXPECT_EQ(Decode(Join(split)).error, c.error);
  }
}

// A damaged sequence of ICC chunks costs the profile, not the picture.
TEST(JpegReader, DamagedIccChunksDropTheProfileOnly) {
  JpegSpec fixture;
  for (int i = 0; i < 100000; ++i) fixture.metadata.m_icc.push_back(static_cast<char>(i * 7));
  const JpegSegments plain = Split(WriteJpeg(fixture, RedAndBlue(4, 4)));
  // The 100000 bytes of profile take two APP2 segments. The next line makes sure that the second
  // follows the first directly, as the cases below reach for it at first + 1.
  const std::size_t first = Find(plain, 0xe2);
  ASSERT_EQ(plain.segments[first + 1][1], 0xe2);
  // The chunk's sequence number and count follow "ICC_PROFILE\0".
  const std::size_t sequence = 4 + 12;
  const struct Case {
    const char* name;
    std::function<void(JpegSegments*)> damage;
    bool kept;
  } cases[] = {
      {"whole", [](JpegSegments*) {}, true},
      {"after the frame",
       [first](JpegSegments* split) {
         // The rotation brings everything from behind the two chunks up to and including the frame
         // header in front of them. The chunks keep their own order and the profile is whole, so
         // it must be kept.
         std::rotate(split->segments.begin() + first, split->segments.begin() + first + 2,
                     split->segments.begin() + Find(*split, 0xc0) + 1);
       },
       true},
      {"a chunk twice",
       [first](JpegSegments* split) {
         split->segments.insert(split->segments.begin() + first, split->segments[first]);
       },
       false},
      {"a chunk missing",
       [first](JpegSegments* split) { split->segments.erase(split->segments.begin() + first + 1); },
       false},
      {"sequence number 0", [first](JpegSegments* split) { split->segments[first][sequence] = 0; },
       false},
      {"counts that differ",
       [first](JpegSegments* split) { split->segments[first + 1][sequence + 1] = 3; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeDamaged(plain, c.damage).m_icc, c.kept ? fixture.metadata.m_icc : "");
  }
}

// Of a flood of APP1 markers only the first EXIF is kept: the others cost
// neither memory nor more than their reading; a block whose size would
// pass the memory cap (an extended XMP claiming 4 GB) is dropped. The files
// are written a marker at a time, so that the test's own peak stays below
// what keeping them would take.
TEST(JpegReader, MarkersBeyondUseCostNoMemory) {
  const JpegSegments plain = Split(WriteJpeg(JpegSpec(), RedAndBlue(4, 4)));
  const std::string exif = std::string("Exif\0\0", 6) + "MM" + std::string(64000, 'e');
  // An extension marker holds the namespace, a digest of 32 characters, the full length and the
  // offset of this part, four bytes each. The length 0xffffffff claims 4 GB for a part of 4 bytes.
  const std::string chunk = std::string("http://ns.adobe.com/xmp/extension/\0", 35) +
                            std::string(32, 'A') + std::string("\xff\xff\xff\xff\0\0\0\0", 8) +
                            "data";
  const struct Case {
    const char* name;
    std::string marker;
    int count;
    std::size_t exif;
  } cases[] = {
      {"600 EXIF markers of 64 KB", exif, 600, exif.size() - 6},
      {"an extension claiming 4 GB", chunk, 1, 0},
  };
  TemporaryDirectory directory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = directory.File("flood.jpg");
    {
      // The inner scope closes the stream, which writes out its buffer, before the file is loaded.
      std::ofstream file(path, std::ios::binary);
      const Bytes start = {0xff, 0xd8};
      const Bytes marker = AppSegment(1, c.marker);
      file.write(reinterpret_cast<const char*>(start.data()), start.size());
      for (int i = 0; i < c.count; ++i) {
        file.write(reinterpret_cast<const char*>(marker.data()), marker.size());
      }
      Bytes rest = Join(plain);
      // The file's start marker is already written ahead of the flood, so the one that Join puts
      // in front is skipped.
      file.write(reinterpret_cast<const char*>(rest.data()) + 2, rest.size() - 2);
    }
    // Measured first: a child starts from its parent's peak.
    const long growth = PeakGrowthKb([&] { return Load(path).bitmap != nullptr; });
    EXPECT_GE(growth, 0);
    // Keeping all 600 markers would take about 38 MB, well above this bound of 8 MB.
    EXPECT_LT(growth, 8 * 1024);
    Loaded loaded = Load(path);
    ASSERT_TRUE(loaded.bitmap) << loaded.error;
    // The one EXIF block kept comes without its 6-byte prefix, 64002 bytes; the extension case has
    // none, so the size is 0.
    EXPECT_EQ(loaded.metadata.m_exif.size(), c.exif);
  }
}

}  // namespace
