// exiv2, libtiff, libwebp, libheif and libjxl are loaded only once an EXIF
// block, a TIFF, a WebP, a HEIF or a JPEG XL is handled: reading and saving other pictures leaves
// them out of the process.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "TestFiles.h"
#include <kiv/BitmapBuffer.h>
#include <kiv/ExifBlock.h>
#include <kiv/ImageFile.h>
#include <kiv/ImageSave.h>

namespace {

bool Mapped(const char* library) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find(library) != std::string::npos;
}

TEST(Modules, LoadedOnlyForWhatNeedsThem) {
  const char* const libraries[] = {"libexiv2", "libtiff", "libwebp", "libheif", "libjxl"};
  for (const char* library : libraries) ASSERT_FALSE(Mapped(library)) << library;
  kivtest::Directory directory;
  kiv::BitmapBuffer bitmap(4, 3, 12, IMAGE_FORMAT_RGB24, 0, 0, nullptr, true);
  std::string error;
  for (const char* name : {"a.png", "a.jpg", "a.ppm"}) {
    ASSERT_TRUE(kiv::SaveImageFile(bitmap, (directory / name).c_str(), nullptr, &error)) << error;
    kiv::ImageMetadata metadata;
    std::unique_ptr<kiv::BitmapBuffer> read(
        kiv::LoadImageFile((directory / name).c_str(), &metadata, &error));
    ASSERT_TRUE(read != nullptr) << error;
  }
  for (const char* library : libraries) EXPECT_FALSE(Mapped(library)) << library;
  // A big-endian block with IFD0 holding the orientation, 6.
  const std::string exif("MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 26);
  EXPECT_EQ(kiv::ExifOrientation(exif), 6);
  EXPECT_TRUE(Mapped("libexiv2"));
  for (const char* name : {"a.tif", "a.webp", "a.avif", "a.jxl"}) {
    ASSERT_TRUE(kiv::SaveImageFile(bitmap, (directory / name).c_str(), nullptr, &error)) << error;
    kiv::ImageMetadata metadata;
    std::unique_ptr<kiv::BitmapBuffer> read(
        kiv::LoadImageFile((directory / name).c_str(), &metadata, &error));
    ASSERT_TRUE(read != nullptr) << error;
  }
  EXPECT_TRUE(Mapped("libtiff"));
  EXPECT_TRUE(Mapped("libwebp"));
  EXPECT_TRUE(Mapped("libheif"));
  EXPECT_TRUE(Mapped("libjxl"));
}

}  // namespace
