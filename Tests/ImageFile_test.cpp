// The image codecs of kivhost, on files made here with libpng and
// TurboJPEG: kinds of PNG that SaveBitmap never writes, and cut files,
// which must never come back as a partial bitmap.
#include "ImageFile.h"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

Bytes WritePng(png_uint_32 format, int width, int height, const void* pixels,
               const void* colormap = nullptr, int entries = 0) {
  png_image image;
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
  file.resize(size);
  return file;
}

struct Decoded {
  std::unique_ptr<BitmapBuffer> bitmap;
  std::string error;
};

Decoded Decode(const Bytes& file, std::size_t size) {
  Decoded result;
  result.bitmap.reset(kiv::DecodeImage(file.data(), size, &result.error));
  return result;
}

Decoded Decode(const Bytes& file) { return Decode(file, file.size()); }

// The stored bytes of pixel x of row y.
std::string Pixel(const BitmapBuffer& bitmap, unsigned int x, unsigned int y) {
  const unsigned char* rows = bitmap.Lock(0, bitmap.Height());
  const unsigned char* pixel = rows + y * bitmap.Stride() + 3 * x;
  std::string bytes(reinterpret_cast<const char*>(pixel), 3);
  bitmap.Unlock(rows);
  return bytes;
}

std::string Bgr(int blue, int green, int red) {
  return std::string{static_cast<char>(blue), static_cast<char>(green), static_cast<char>(red)};
}

TEST(ImageFile, PngKindsBecomeBlueGreenRed) {
  const unsigned char grey[] = {0, 77, 255, 10, 20, 30};
  const unsigned char greyAlpha[] = {77, 255, 200, 128, 0, 0, 0, 0, 0, 0, 0, 0};
  // Half transparent: dropping alpha keeps the colour, compositing would not.
  const unsigned char rgba[] = {200, 100, 50, 128, 1, 2, 3, 0, 0, 0, 0, 0,
                                0,   0,   0,  0,   0, 0, 0, 0, 0, 0, 0, 0};
  const png_uint_16 deep[] = {65535, 0, 0, 0, 65535, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const unsigned char palette[] = {255, 0, 0, 0, 0, 255};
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
    EXPECT_EQ(decoded.bitmap->Stride(), 12u);
    EXPECT_EQ(Pixel(*decoded.bitmap, 0, 0), c.first);
    EXPECT_EQ(Pixel(*decoded.bitmap, 1, 0), c.second);
  }
}

TEST(ImageFile, CutFilesNeverDecode) {
  const unsigned char rgb[5 * 4 * 3] = {255, 0, 0, 0, 0, 255};
  Bytes png = WritePng(PNG_FORMAT_RGB, 5, 4, rgb);

  tjhandle compressor = tjInitCompress();
  unsigned char* encoded = nullptr;
  unsigned long encodedSize = 0;
  ASSERT_EQ(
      tjCompress2(compressor, rgb, 5, 0, 4, TJPF_RGB, &encoded, &encodedSize, TJSAMP_444, 90, 0),
      0);
  Bytes jpeg(encoded, encoded + encodedSize);
  tjFree(encoded);
  tjDestroy(compressor);

  std::string header = "P6 # five by four\n5 4\n255\n";
  Bytes ppm(header.begin(), header.end());
  ppm.insert(ppm.end(), rgb, rgb + sizeof rgb);

  // A PNG cut inside its closing 12-byte IEND chunk still holds every pixel.
  const std::size_t pngEnd = 12;
  for (const Bytes* file : {&png, &jpeg, &ppm}) {
    ASSERT_TRUE(Decode(*file).bitmap) << Decode(*file).error;
    const std::size_t whole = file->size() - (file == &png ? pngEnd : 0);
    for (std::size_t size = 0; size < whole; ++size) {
      Decoded decoded = Decode(*file, size);
      ASSERT_FALSE(decoded.bitmap) << "a cut file of " << size << " bytes decoded";
      EXPECT_FALSE(decoded.error.empty());
      if (file == &ppm && size >= 2) {
        EXPECT_EQ(decoded.error, "truncated PPM data") << size;
      }
    }
  }
}

uint32_t Crc(const unsigned char* data, std::size_t size) {
  uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void PutBig(Bytes* bytes, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes->push_back((value >> shift) & 0xff);
}

TEST(ImageFile, HugeImagesAreRefusedBeforeAllocating) {
  // A PNG that claims 60000 x 60000 pixels and holds none.
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  PutBig(&png, 13);
  const std::size_t chunk = png.size();
  png.insert(png.end(), {'I', 'H', 'D', 'R'});
  PutBig(&png, 60000);
  PutBig(&png, 60000);
  png.insert(png.end(), {8, 2, 0, 0, 0});
  PutBig(&png, Crc(png.data() + chunk, png.size() - chunk));
  // libpng reads the header chunks up to the first image data.
  PutBig(&png, 0);
  png.insert(png.end(), {'I', 'D', 'A', 'T'});
  PutBig(&png, Crc(png.data() + png.size() - 4, 4));

  const std::string ppm = "P6\n50000 50000\n255\n";
  const Bytes huge[] = {png, Bytes(ppm.begin(), ppm.end())};
  for (const Bytes& file : huge) {
    Decoded decoded = Decode(file);
    EXPECT_FALSE(decoded.bitmap);
    EXPECT_EQ(decoded.error, "image too large");
  }
}

TEST(ImageFile, UnknownKindsAreNamed) {
  for (const char* text : {"", "P3\n1 1\n255\n0 0 0\n", "GIF89a", "\x89PNG"}) {
    const Bytes file(text, text + std::strlen(text));
    Decoded decoded = Decode(file);
    EXPECT_FALSE(decoded.bitmap);
    EXPECT_EQ(decoded.error, "not a PNG, JPEG or PPM file") << text;
  }
}

}  // namespace
