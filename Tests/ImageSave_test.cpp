// Saving, read back through the codec libraries themselves (libjpeg,
// libtiff, libwebp's demuxer, exiv2), so that a fault in our readers cannot
// hide one in our writers: pixels, options, and the metadata in each
// format's place with the EXIF thumbnail gone and the orientation kept.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstdio>
#include <cstdlib>
#include <exiv2/exiv2.hpp>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <kiv/ImageFile.h>
#include <kiv/ImageKinds.h>
#include <kiv/ImageSave.h>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "TestFiles.h"

namespace {

using kivtest::Directory;
using kivtest::Read;

// F_OK asks only whether the path is there, not whether it can be read or written.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A picture whose rows need padding, with a gradient that shows swapped
// channels and flipped rows.
std::unique_ptr<kiv::BitmapBuffer> Picture(unsigned int width = 37, unsigned int height = 23) {
  // Rounds the row length up to a multiple of 4: 37 pixels take 111 bytes and get a stride of 112,
  // so code that ignores the stride slants the picture.
  const unsigned int stride = (width * 3 + 3) & ~3u;
  std::unique_ptr<kiv::BitmapBuffer> bitmap(
      new kiv::BitmapBuffer(width, height, stride, IMAGE_FORMAT_RGB24, 0, 0, nullptr, true));
  unsigned char* rows = bitmap->Lock(0, height);
  for (unsigned int y = 0; y < height; ++y) {
    for (unsigned int x = 0; x < width; ++x) {
      unsigned char* pixel = rows + y * stride + 3 * x;
      // Falls by 5 a row, from 200 at the top to 90 in row 22 of the default picture. Taller
      // pictures wrap around modulo 256, which unsigned arithmetic allows.
      pixel[0] = static_cast<unsigned char>(200 - 5 * y);  // blue
      pixel[1] = static_cast<unsigned char>(7 * x);        // green
      // A hard step in red at half the width: in the default picture columns 0 to 17 have 230 and
      // columns 18 to 36 have 20. Lossy formats blur it, so tests with a tolerance sample away
      // from it.
      pixel[2] = static_cast<unsigned char>(x < width / 2 ? 230 : 20);
    }
  }
  bitmap->Unlock(rows);
  return bitmap;
}

// Red, green, blue of pixel (x, y) of a format-3 bitmap.
std::vector<int> Rgb(const kiv::BitmapBuffer& bitmap, unsigned int x, unsigned int y) {
  const unsigned char* rows = bitmap.Lock(0, bitmap.Height());
  const unsigned char* pixel = rows + y * bitmap.Stride() + 3 * x;
  // The bitmap stores blue first, so the order is turned round here. Ints keep differences signed
  // and print as numbers when a check fails.
  std::vector<int> rgb{pixel[2], pixel[1], pixel[0]};
  bitmap.Unlock(rows);
  return rgb;
}

// An EXIF block as cameras write them: orientation, make, a date and a
// thumbnail in IFD1.
std::string CameraExif(int orientation) {
  Exiv2::ExifData data;
  data["Exif.Image.Make"] = "Camera Maker";
  data["Exif.Image.Orientation"] = static_cast<uint16_t>(orientation);
  data["Exif.Photo.DateTimeOriginal"] = "2026:12:24 05:00:00";
  data["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 200);
  data["Exif.Photo.ISOSpeedRatings"] = static_cast<uint16_t>(400);
  // Only the start and end of a JPEG are real here. The tests ask whether a thumbnail is present
  // and never decode it.
  const std::vector<unsigned char> thumbnail = {0xff, 0xd8, 0xff, 0xdb, 1, 2, 3, 4, 0xff, 0xd9};
  Exiv2::ExifThumb(data).setJpegThumbnail(thumbnail.data(), thumbnail.size());
  Exiv2::Blob blob;
  // The result begins with the TIFF header, without the "Exif" prefix that a JPEG marker puts
  // before it. ImageMetadata::m_exif and Facts both work with this bare form.
  Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, data);
  return std::string(blob.begin(), blob.end());
}

// The few EXIF values the tests compare. A tag that is missing leaves its default, so an
// orientation of 0 means that the block has none.
struct ExifFacts {
  int m_orientation = 0;
  std::string m_make;
  bool m_thumbnail = false;
  long m_ppi = 0;  // XResolution in inches
};

ExifFacts Facts(const std::string& exif) {
  ExifFacts facts;
  Exiv2::ExifData data;
  Exiv2::ExifParser::decode(data, reinterpret_cast<const Exiv2::byte*>(exif.data()),
                            static_cast<uint32_t>(exif.size()));
  for (const Exiv2::Exifdatum& tag : data) {
    if (tag.key() == "Exif.Image.Orientation") facts.m_orientation = tag.toLong();
    if (tag.key() == "Exif.Image.Make") facts.m_make = tag.toString();
    // Exiv2 gives the name "Thumbnail" to the group of IFD1, so any tag left there counts, not
    // only the image bytes.
    if (tag.groupName() == "Thumbnail") facts.m_thumbnail = true;
    if (tag.key() == "Exif.Image.XResolution") facts.m_ppi = tag.toLong();
    // Unit 2 is the inch; another unit turns the result into -1, so that a right number in the
    // wrong unit fails. This relies on the unit (tag 0x0128) coming after XResolution (0x011a), as
    // in a sorted directory; the other way round the resolution would overwrite the -1.
    if (tag.key() == "Exif.Image.ResolutionUnit" && tag.toLong() != 2) facts.m_ppi = -1;
  }
  return facts;
}

// An ICC profile header that readers accept, with no tags, padded to
// `size` bytes of a pattern.
std::string Profile(std::size_t size) {
  std::string profile(size, '\0');
  // Starts after the 128-byte header and the 4-byte tag count, which stays zero. The pattern
  // repeats every 251 bytes, which does not divide a JPEG chunk's 65519, so chunks that are lost
  // or joined in the wrong order change the bytes.
  for (std::size_t i = 132; i < size; ++i) profile[i] = static_cast<char>(i * 7 % 251);
  // ICC numbers are big-endian: a size of 70000 is 0x00011170 and is stored as 00 01 11 70.
  auto put32 = [&profile](std::size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) profile[at + i] = static_cast<char>(value >> (24 - 8 * i));
  };
  put32(0, static_cast<uint32_t>(size));
  put32(8, 0x02100000);  // version 2.1
  profile.replace(12, 4, "mntr");
  profile.replace(16, 4, "RGB ");
  profile.replace(20, 4, "XYZ ");
  profile.replace(36, 4, "acsp");
  put32(68, 0x0000f6d6);  // the D50 illuminant
  put32(72, 0x00010000);
  put32(76, 0x0000d32d);
  return profile;
}

// One set of everything a file can carry, shared by the tests of each format. The profile is
// longer than one JPEG marker can hold, and orientation 6 asks for a quarter turn, so a saver that
// turned the pixels would swap width and height.
kiv::ImageMetadata Metadata() {
  kiv::ImageMetadata metadata;
  metadata.m_icc = Profile(70000);
  metadata.m_exif = CameraExif(6);
  metadata.m_xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>";
  metadata.m_density = 300;
  return metadata;
}

// What libjpeg reads of a file.
struct JpegFacts {
  std::string m_exif;
  std::string m_xmp;
  std::string m_icc;
  // Stays -1 when the file has no JFIF marker, which sets this apart from unit 0, a JFIF marker
  // that gives no real unit.
  int m_unit = -1;
  int m_density = 0;
  int m_lumaFactor = 0;
  std::unique_ptr<kiv::BitmapBuffer> m_pixels;
};

JpegFacts ReadJpeg(const std::string& path) {
  JpegFacts facts;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  EXPECT_NE(file, nullptr);
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, file);
  // Must come before jpeg_read_header, since libjpeg skips the contents of markers it was not
  // asked to save. APP1 carries EXIF and XMP, APP2 the ICC profile, and the limit of 0xffff keeps
  // each marker whole.
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
  jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xffff);
  jpeg_read_header(&cinfo, TRUE);
  for (jpeg_saved_marker_ptr marker = cinfo.marker_list; marker != nullptr; marker = marker->next) {
    const std::string data(reinterpret_cast<const char*>(marker->data), marker->data_length);
    // EXIF and XMP share APP1 and differ only in their prefix. The explicit lengths keep the zero
    // bytes in the comparison, and a marker shorter than the prefix simply does not match.
    if (data.compare(0, 6, std::string("Exif\0\0", 6)) == 0) facts.m_exif = data.substr(6);
    // The prefix is 28 characters and a closing zero, 29 bytes in all. Markers of extended XMP
    // have another prefix and are passed over, so m_xmp holds the main packet only.
    if (data.compare(0, 29, std::string("http://ns.adobe.com/xap/1.0/\0", 29)) == 0) {
      facts.m_xmp = data.substr(29);
    }
  }
  JOCTET* icc = nullptr;
  unsigned int iccSize = 0;
  // Puts the profile together from its numbered APP2 chunks, and returns false when there is none.
  // The buffer comes from malloc and belongs to the caller, hence the free below.
  if (jpeg_read_icc_profile(&cinfo, &icc, &iccSize)) {
    facts.m_icc.assign(reinterpret_cast<char*>(icc), iccSize);
    std::free(icc);
  }
  facts.m_unit = cinfo.saw_JFIF_marker ? cinfo.density_unit : -1;
  facts.m_density = cinfo.X_density;
  // The first component is luma. A horizontal factor of 2 means that chroma has half the width, as
  // in 4:2:0; 1 means full chroma, as in 4:4:4.
  facts.m_lumaFactor = cinfo.comp_info[0].h_samp_factor;
  // Makes libjpeg write blue first, as the bitmap stores it, so rows go into the buffer without
  // conversion. It has to be set after the header is read, which resets it, and before
  // decompression starts.
  cinfo.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&cinfo);
  const unsigned int stride = (cinfo.output_width * 3 + 3) & ~3u;
  facts.m_pixels.reset(new kiv::BitmapBuffer(cinfo.output_width, cinfo.output_height, stride,
                                             IMAGE_FORMAT_RGB24, 0, 0, nullptr, true));
  unsigned char* rows = facts.m_pixels->Lock(0, cinfo.output_height);
  // Each call decodes one row straight into its place and moves output_scanline on by one. All
  // rows have to be read before jpeg_finish_decompress, which treats missing ones as an error.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = rows + cinfo.output_scanline * stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  facts.m_pixels->Unlock(rows);
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(file);
  return facts;
}

TEST(ImageSave, JpegKeepsMetadataInItsMarkers) {
  Directory directory;
  const kiv::ImageMetadata metadata = Metadata();
  std::unique_ptr<kiv::BitmapBuffer> bitmap = Picture();
  std::string error;
  ASSERT_TRUE(kiv::SaveImageFile(*bitmap, (directory / "a.jpg").c_str(), &metadata, &error))
      << error;
  const JpegFacts facts = ReadJpeg(directory / "a.jpg");
  EXPECT_EQ(facts.m_icc, metadata.m_icc);  // over 65519 bytes: two APP2 chunks
  EXPECT_EQ(facts.m_xmp, metadata.m_xmp);
  EXPECT_EQ(facts.m_unit, 1);
  EXPECT_EQ(facts.m_density, 300);
  const ExifFacts exif = Facts(facts.m_exif);
  EXPECT_EQ(exif.m_orientation, 6);
  EXPECT_EQ(exif.m_make, "Camera Maker");
  EXPECT_FALSE(exif.m_thumbnail);
  // Guards the check above: it would pass for nothing if the source block had no thumbnail. It
  // also shows that saving works on a copy and leaves the caller's metadata alone.
  EXPECT_TRUE(Facts(metadata.m_exif).m_thumbnail);
  // Pixels are never rotated, whatever the orientation says.
  ASSERT_EQ(facts.m_pixels->Width(), 37u);
  ASSERT_EQ(facts.m_pixels->Height(), 23u);
  // Takes the first, a middle and the last row and both outer columns, where flips and stride
  // mistakes show. Columns 10 and 30 lie well away from the red step at 18, so a tolerance of 24
  // is enough for JPEG's losses.
  for (unsigned int y : {0u, 11u, 22u}) {
    for (unsigned int x : {0u, 10u, 30u, 36u}) {
      const std::vector<int> want = Rgb(*bitmap, x, y);
      const std::vector<int> got = Rgb(*facts.m_pixels, x, y);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 24) << x << "," << y;
    }
  }

  // With null metadata the file gets no EXIF, XMP or profile, and its JFIF density has unit 0,
  // which gives only the shape of a pixel.
  ASSERT_TRUE(kiv::SaveImageFile(*bitmap, (directory / "none.jpg").c_str(), nullptr, &error));
  const JpegFacts none = ReadJpeg(directory / "none.jpg");
  EXPECT_TRUE(none.m_exif.empty() && none.m_xmp.empty() && none.m_icc.empty());
  EXPECT_EQ(none.m_unit, 0);
}

// What one marker cannot hold: an XMP packet goes in the extended XMP
// form and reads back whole; an EXIF block is left out, the save saying so.
TEST(ImageSave, JpegSaysWhatItCannotHold) {
  Directory directory;
  std::unique_ptr<kiv::BitmapBuffer> bitmap = Picture();
  kiv::ImageMetadata metadata;
  metadata.m_xmp =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">" + std::string(200000, ' ') + "</x:xmpmeta>";
  // Many texts: the encoder itself drops the tags it knows as large.
  Exiv2::ExifData data;
  // 200 texts of 400 bytes make at least 80000 bytes, more than one marker holds, though no single
  // tag is large. The tag numbers run from 0xc000 to 0xc0c7, so none repeats.
  for (int i = 0; i < 200; ++i) {
    auto value = Exiv2::Value::create(Exiv2::asciiString);
    value->read(std::string(400, 't'));
    data.add(Exiv2::ExifKey(0xc000 + i, "Image"), value.get());
  }
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, data);
  metadata.m_exif.assign(blob.begin(), blob.end());
  // The 65527 in the message is what a JPEG marker leaves for EXIF: its two-byte length reaches
  // 65535 and counts itself, and the prefix takes 6 more, so 65535 - 2 - 6. A PNG chunk has no
  // such limit and keeps the same block without a warning.
  const struct Case {
    const char* name;
    std::string warning;
    bool exifKept;
  } cases[] = {
      {"a.jpg",
       "EXIF block of " + std::to_string(metadata.m_exif.size()) +
           " bytes left out (a JPEG holds 65527 at most)",
       false},
      {"a.png", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = directory / c.name;
    // Filled beforehand, so the PNG row, which expects an empty warning, proves that a save with
    // nothing to report clears old text.
    std::string warning = "stale";
    std::string error;
    ASSERT_TRUE(
        kiv::SaveImageFile(*bitmap, path.c_str(), &metadata, kiv::SaveOptions(), &warning, &error))
        << error;
    EXPECT_EQ(warning, c.warning);
    kiv::ImageMetadata read;
    std::unique_ptr<kiv::BitmapBuffer> loaded(kiv::LoadImageFile(path.c_str(), &read, &error));
    ASSERT_TRUE(loaded) << error;
    EXPECT_EQ(read.m_xmp, metadata.m_xmp);
    EXPECT_EQ(!read.m_exif.empty(), c.exifKept);
  }
  // The main packet names the extension, which other readers find by it.
  EXPECT_NE(ReadJpeg(directory / "a.jpg").m_xmp.find("xmpNote:HasExtendedXMP=\""),
            std::string::npos);
}

// A camera's block over 64 KB, most of it one tag: PNG and WebP keep it
// whole; a JPEG keeps what one marker holds (the orientation and the small
// tags), the save saying what it left out.
TEST(ImageSave, ExifOverOneMarkerIsWholeWhereItFits) {
  Directory directory;
  std::unique_ptr<kiv::BitmapBuffer> bitmap = Picture();
  Exiv2::ExifData data;
  // Both temporary strings live until the end of the whole statement, so the pointer stays valid
  // while decode reads it. Two calls with the same argument give equal blocks, so data and size
  // belong together.
  Exiv2::ExifParser::decode(data, reinterpret_cast<const Exiv2::byte*>(CameraExif(6).data()),
                            static_cast<uint32_t>(CameraExif(6).size()));
  const std::string large(70000, 'L');
  Exiv2::DataValue value(reinterpret_cast<const Exiv2::byte*>(large.data()),
                         static_cast<long>(large.size()), Exiv2::invalidByteOrder,
                         Exiv2::undefined);
  // Adds a copy of the value, so it need not outlive this call. "Photo" is Exiv2's name for the
  // EXIF sub-directory.
  data.add(Exiv2::ExifKey(0xc0de, "Photo"), &value);
  Exiv2::MemIo io;
  Exiv2::IptcData noIptc;
  Exiv2::XmpData noXmp;
  // ExifParser::encode, used elsewhere here, drops large tags to bring a block under the JPEG
  // limit. The TIFF encoder writes all of them, which this test needs.
  Exiv2::TiffParser::encode(io, nullptr, 0, Exiv2::littleEndian, data, noIptc, noXmp);
  kiv::ImageMetadata metadata;
  metadata.m_exif.assign(io.mmap(), io.mmap() + io.size());
  // Makes sure that the large tag really is in the block; otherwise the JPEG case would have
  // nothing to cut.
  ASSERT_GT(metadata.m_exif.size(), 70000u);
  const struct {
    const char* name;
    bool whole;
  } cases[] = {{"a.png", true}, {"a.webp", true}, {"a.jpg", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = directory / c.name;
    std::string warning;
    std::string error;
    ASSERT_TRUE(
        kiv::SaveImageFile(*bitmap, path.c_str(), &metadata, kiv::SaveOptions(), &warning, &error))
        << error;
    kiv::ImageMetadata read;
    std::unique_ptr<kiv::BitmapBuffer> loaded(kiv::LoadImageFile(path.c_str(), &read, &error));
    ASSERT_TRUE(loaded) << error;
    const ExifFacts facts = Facts(read.m_exif);
    EXPECT_EQ(facts.m_orientation, 6);
    EXPECT_EQ(facts.m_make, "Camera Maker");
    EXPECT_FALSE(facts.m_thumbnail);
    Exiv2::ExifData back;
    Exiv2::ExifParser::decode(back, reinterpret_cast<const Exiv2::byte*>(read.m_exif.data()),
                              static_cast<uint32_t>(read.m_exif.size()));
    const auto tag = back.findKey(Exiv2::ExifKey(0xc0de, "Photo"));
    // For a JPEG the tag has to be gone or shorter, for the others it must have all of its 70000
    // bytes. The check of the date below shows that small tags survive in both cases.
    EXPECT_EQ(tag != back.end() && tag->size() == static_cast<long>(large.size()), c.whole);
    EXPECT_NE(back.findKey(Exiv2::ExifKey("Exif.Photo.DateTimeOriginal")), back.end());
    if (c.whole) {
      EXPECT_EQ(warning, "");
    } else {
      // The block's size as written, without its thumbnail.
      EXPECT_THAT(warning, ::testing::MatchesRegex("EXIF block of 70[0-9]{3} bytes cut to " +
                                                   std::to_string(read.m_exif.size()) +
                                                   ", its largest tags left out \\(a JPEG "
                                                   "holds 65527 at most\\)"));
    }
  }
}

TEST(ImageSave, JpegOptions) {
  Directory directory;
  std::unique_ptr<kiv::BitmapBuffer> bitmap = Picture(160, 120);
  std::string error;
  kiv::SaveOptions options;
  ASSERT_TRUE(
      kiv::SaveImageFile(*bitmap, (directory / "444.jpg").c_str(), nullptr, options, &error));
  // The options build on each other: the second file adds chroma subsampling, the third keeps that
  // and lowers the quality. Each size is compared with the file before it, so one change at a time
  // accounts for the difference.
  options.m_subsample420 = true;
  ASSERT_TRUE(
      kiv::SaveImageFile(*bitmap, (directory / "420.jpg").c_str(), nullptr, options, &error));
  options.m_quality = 20;
  ASSERT_TRUE(
      kiv::SaveImageFile(*bitmap, (directory / "low.jpg").c_str(), nullptr, options, &error));
  EXPECT_EQ(ReadJpeg(directory / "444.jpg").m_lumaFactor, 1);
  EXPECT_EQ(ReadJpeg(directory / "420.jpg").m_lumaFactor, 2);
  EXPECT_LT(Read(directory / "420.jpg").size(), Read(directory / "444.jpg").size());
  EXPECT_LT(Read(directory / "low.jpg").size(), Read(directory / "420.jpg").size());
}

TEST(ImageSave, TiffKeepsPixelsAndMetadataInItsTags) {
  Directory directory;
  const kiv::ImageMetadata metadata = Metadata();
  std::unique_ptr<kiv::BitmapBuffer> bitmap = Picture();
  std::string error;
  ASSERT_TRUE(kiv::SaveImageFile(*bitmap, (directory / "a.tif").c_str(), &metadata, &error))
      << error;
  TIFF* tiff = TIFFOpen((directory / "a.tif").c_str(), "r");
  ASSERT_NE(tiff, nullptr);
  uint32_t size = 0;
  void* data = nullptr;
  // libtiff hands out pointers into its own memory, valid only while this directory is current.
  // The contents are therefore compared before the EXIF directory is read.
  ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &size, &data));
  EXPECT_EQ(std::string(static_cast<char*>(data), size), metadata.m_icc);
  ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_XMLPACKET, &size, &data));
  EXPECT_EQ(std::string(static_cast<char*>(data), size), metadata.m_xmp);
  char* make = nullptr;
  ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_MAKE, &make));
  EXPECT_STREQ(make, "Camera Maker");
  uint16_t orientation = 0;
  ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_ORIENTATION, &orientation));
  EXPECT_EQ(orientation, 6);
  // The EXIF sub-IFD, as libtiff reads it back.
  toff_t exifOffset = 0;
  ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_EXIFIFD, &exifOffset));
  // This makes the EXIF directory the current one, so the TIFFGetField calls that follow ask for
  // its tags and no longer for the image's.
  ASSERT_TRUE(TIFFReadEXIFDirectory(tiff, exifOffset));
  char* taken = nullptr;
  ASSERT_TRUE(TIFFGetField(tiff, EXIFTAG_DATETIMEORIGINAL, &taken));
  EXPECT_STREQ(taken, "2026:12:24 05:00:00");
  // libtiff keeps this rational as a float or a double, as its field says.
  union {
    float f;
    double d;
  } exposure;
  ASSERT_TRUE(TIFFGetField(tiff, EXIFTAG_EXPOSURETIME, &exposure));
  const TIFFField* field = TIFFFieldWithTag(tiff, EXIFTAG_EXPOSURETIME);
  // Reading the wrong member of the union would give a meaningless number, so the field's own size
  // decides. The tolerance of 1e-9 still admits a float, whose rounding near 0.005 is about 2e-10.
  EXPECT_NEAR(TIFFFieldSetGetSize(field) == 4 ? exposure.f : exposure.d, 1.0 / 200, 1e-9);
  uint16_t isoCount = 0;
  uint16_t* iso = nullptr;
  ASSERT_TRUE(TIFFGetField(tiff, EXIFTAG_ISOSPEEDRATINGS, &isoCount, &iso));
  ASSERT_EQ(isoCount, 1);
  EXPECT_EQ(iso[0], 400);
  // Goes back to the image's directory. Without this step the resolution and the rows below would
  // be looked for in the EXIF directory, which has neither.
  ASSERT_TRUE(TIFFSetDirectory(tiff, 0));
  float resolution = 0;
  uint16_t unit = 0;
  ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &resolution));
  ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_RESOLUTIONUNIT, &unit));
  EXPECT_EQ(resolution, 300.0f);
  EXPECT_EQ(unit, RESUNIT_INCH);
  // The rows as stored: a reader that applies the orientation would turn them.
  std::vector<unsigned char> row(TIFFScanlineSize(tiff));
  // TIFF rows have no padding: 111 bytes here, against a stride of 112 in the bitmap.
  ASSERT_EQ(row.size(), 37u * 3);
  for (unsigned int y = 0; y < 23; ++y) {
    ASSERT_EQ(TIFFReadScanline(tiff, row.data(), y, 0), 1);
    for (unsigned int x = 0; x < 37; ++x) {
      // TIFF stores red first, the order in which Rgb returns a pixel. The comparison is exact, as
      // the file must be lossless.
      const std::vector<int> got{row[3 * x], row[3 * x + 1], row[3 * x + 2]};
      ASSERT_EQ(got, Rgb(*bitmap, x, y)) << x << "," << y;
    }
  }
  TIFFClose(tiff);
}

// The EXIF sub-IFD's rationals as the block has them, not as the float
// libtiff would keep: read back by exiv2 from the file, and by our reader,
// so that a photo goes from TIFF to any kind with them.
TEST(ImageSave, TiffKeepsExifRationalsExact) {
  Directory directory;
  Exiv2::ExifData data;
  data["Exif.Image.Make"] = "Camera Maker";
  // A third has no exact float, so a trip through one would come back as a different fraction. The
  // bias below adds a negative value, which needs the signed type.
  data["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 3);
  data["Exif.Photo.FNumber"] = Exiv2::URational(28, 10);
  data["Exif.Photo.ExposureBiasValue"] = Exiv2::Rational(-1, 3);
  data["Exif.Photo.FocalLength"] = Exiv2::URational(2345, 100);
  data["Exif.Photo.ShutterSpeedValue"] = Exiv2::Rational(7965784, 1000000);
  data["Exif.Photo.ISOSpeedRatings"] = static_cast<uint16_t>(400);
  data["Exif.Photo.DateTimeOriginal"] = "2026:12:24 05:00:00";
  Exiv2::Blob blob;
  // Big-endian, unlike the other blocks in these tests, so the saver also has to respect the byte
  // order the block declares.
  Exiv2::ExifParser::encode(blob, Exiv2::bigEndian, data);
  kiv::ImageMetadata metadata;
  metadata.m_exif.assign(blob.begin(), blob.end());
  std::unique_ptr<kiv::BitmapBuffer> bitmap = Picture();
  std::string error;
  const std::string path = directory / "a.tif";
  ASSERT_TRUE(kiv::SaveImageFile(*bitmap, path.c_str(), &metadata, &error)) << error;
  kiv::ImageMetadata read;
  std::unique_ptr<kiv::BitmapBuffer> loaded(kiv::LoadImageFile(path.c_str(), &read, &error));
  ASSERT_TRUE(loaded) << error;
  Exiv2::ExifData ours;
  Exiv2::ExifParser::decode(ours, reinterpret_cast<const Exiv2::byte*>(read.m_exif.data()),
                            static_cast<uint32_t>(read.m_exif.size()));
  const auto file = Exiv2::ImageFactory::open(path);
  file->readMetadata();
  // The same checks run on what Exiv2 finds in the file and on what our reader returned, so a
  // failure in only one of them tells the writer's faults from the reader's.
  for (const Exiv2::ExifData* back : {&file->exifData(), &ours}) {
    for (const char* key :
         {"Exif.Photo.ExposureTime", "Exif.Photo.FNumber", "Exif.Photo.ExposureBiasValue",
          "Exif.Photo.FocalLength", "Exif.Photo.ShutterSpeedValue"}) {
      SCOPED_TRACE(key);
      const auto want = data.findKey(Exiv2::ExifKey(key));
      const auto got = back->findKey(Exiv2::ExifKey(key));
      ASSERT_NE(got, back->end());
      const Exiv2::Rational a = want->toRational();
      const Exiv2::Rational b = got->toRational();
      // Compares by cross multiplication, so a reduced fraction still counts as equal: 28/10 and
      // 14/5 both give 140. It needs 64 bits, since 7965784 times 1000000 is far beyond an int.
      EXPECT_EQ(int64_t(a.first) * b.second, int64_t(b.first) * a.second)
          << a.first << "/" << a.second << " read as " << b.first << "/" << b.second;
    }
    const auto iso = back->findKey(Exiv2::ExifKey("Exif.Photo.ISOSpeedRatings"));
    ASSERT_NE(iso, back->end());
    EXPECT_EQ(iso->toLong(), 400);
    const auto taken = back->findKey(Exiv2::ExifKey("Exif.Photo.DateTimeOriginal"));
    ASSERT_NE(taken, back->end());
    EXPECT_EQ(taken->toString(), "2026:12:24 05:00:00");
  }
}

// Camera blocks whose EXIF directory holds only tags libtiff does not know
// (Windows' padding, a maker's private tag) save without that directory.
TEST(ImageSave, TiffSavesWithoutExifTagsItCannotWrite) {
  Directory directory;
  std::unique_ptr<kiv::BitmapBuffer> bitmap = Picture();
  for (const std::uint16_t tag : {0xea1c, 0xc4a5}) {
    Exiv2::ExifData data;
    data["Exif.Image.Make"] = "Camera Maker";
    auto value = Exiv2::Value::create(Exiv2::undefined);
    value->read(std::string(16, '\0'));
    // The only tag in the "Photo" group, so the EXIF directory would be empty once it is left out.
    // The save still has to succeed.
    data.add(Exiv2::ExifKey(tag, "Photo"), value.get());
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, data);
    kiv::ImageMetadata metadata;
    metadata.m_exif.assign(blob.begin(), blob.end());
    std::string error;
    EXPECT_TRUE(kiv::SaveImageFile(*bitmap, (directory / "a.tif").c_str(), &metadata, &error))
        << tag << ": " << error;
  }
}

TEST(ImageSave, TiffCompressionLevel) {
  Directory directory;
  std::unique_ptr<kiv::BitmapBuffer> bitmap = Picture(160, 120);
  std::string error;
  kiv::SaveOptions options;
  // Level 0 against level 9 on the same smooth picture: the sizes can differ in this order only if
  // the level reaches the encoder.
  options.m_compression = 0;
  ASSERT_TRUE(kiv::SaveImageFile(*bitmap, (directory / "0.tif").c_str(), nullptr, options, &error));
  options.m_compression = 9;
  ASSERT_TRUE(kiv::SaveImageFile(*bitmap, (directory / "9.tif").c_str(), nullptr, options, &error));
  EXPECT_LT(Read(directory / "9.tif").size(), Read(directory / "0.tif").size());
}

TEST(ImageSave, PngKeepsMetadataInItsChunks) {
  Directory directory;
  const kiv::ImageMetadata metadata = Metadata();
  std::unique_ptr<kiv::BitmapBuffer> bitmap = Picture();
  std::string error;
  ASSERT_TRUE(kiv::SaveImageFile(*bitmap, (directory / "a.png").c_str(), &metadata, &error))
      << error;
  std::FILE* file = std::fopen((directory / "a.png").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  // Reads the file to its end, so chunks placed after the pixels are in info as well. The pointers
  // fetched below belong to png and info and are valid until both are destroyed.
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_charp name = nullptr;
  int method = 0;
  png_bytep icc = nullptr;
  png_uint_32 iccSize = 0;
  ASSERT_TRUE(png_get_iCCP(png, info, &name, &method, &icc, &iccSize));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(icc), iccSize), metadata.m_icc);
  png_bytep exif = nullptr;
  png_uint_32 exifSize = 0;
  ASSERT_TRUE(png_get_eXIf_1(png, info, &exifSize, &exif));
  const ExifFacts facts = Facts(std::string(reinterpret_cast<char*>(exif), exifSize));
  EXPECT_EQ(facts.m_orientation, 6);
  EXPECT_EQ(facts.m_make, "Camera Maker");
  EXPECT_FALSE(facts.m_thumbnail);
  png_textp texts = nullptr;
  int count = 0;
  png_get_text(png, info, &texts, &count);
  std::string xmp;
  for (int i = 0; i < count; ++i) {
    // The XMP packet sits in an iTXt chunk, for which libpng gives the length in itxt_length and
    // leaves text_length at zero.
    if (std::string(texts[i].key) == "XML:com.adobe.xmp")
      xmp.assign(texts[i].text, texts[i].itxt_length);
  }
  EXPECT_EQ(xmp, metadata.m_xmp);
  png_uint_32 x = 0;
  png_uint_32 y = 0;
  int unit = 0;
  ASSERT_TRUE(png_get_pHYs(png, info, &x, &y, &unit));
  EXPECT_EQ(unit, PNG_RESOLUTION_METER);
  // PNG counts pixels per metre: 300 / 0.0254 is 11811.02, stored as 11811.
  EXPECT_EQ(x, 11811u);  // 300 per inch
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
}

// A write that fails part way (here at a file size limit) fails the save
// with the system's reason and leaves no file behind, in every format.
TEST(ImageSave, FailedWritesLeaveNothing) {
  Directory directory;
  // Noise, so that no format packs it under the limit.
  std::unique_ptr<kiv::BitmapBuffer> bitmap = Picture(1500, 1000);
  unsigned char* rows = bitmap->Lock(0, bitmap->Height());
  // A fixed seed gives the same noise in each run. The top byte is taken because the low bits of
  // such a generator repeat after a few steps.
  uint32_t state = 1;
  for (std::size_t i = 0; i < std::size_t(bitmap->Stride()) * bitmap->Height(); ++i) {
    state = state * 1664525u + 1013904223u;
    rows[i] = static_cast<unsigned char>(state >> 24);
  }
  bitmap->Unlock(rows);
  const kiv::ImageMetadata metadata = Metadata();
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limit = saved;
  // Lowers only the soft limit. The hard one stays as it was, so the process may raise the soft
  // limit again afterwards.
  limit.rlim_cur = 20000;
  // By default this signal ends the process when a write passes the limit. When it is ignored, the
  // write fails with EFBIG instead, the "File too large" in the messages below.
  void (*action)(int) = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::vector<std::string> errors;
  for (const char* name : {"a.png", "a.jpg", "a.tif", "a.webp", "a.ppm"}) {
    std::string error;
    const bool ok = kiv::SaveImageFile(*bitmap, (directory / name).c_str(), &metadata, &error);
    // Results are only collected here and compared once the limit is lifted, since it holds for
    // the whole process, including a report the test program may write to a file.
    errors.push_back(ok ? "saved" : error);
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, action);
  const std::vector<std::string> expected = {
      "cannot save '" + directory / "a.png" + "': write failed: File too large",
      "cannot save '" + directory / "a.jpg" + "': File too large",
      "cannot save '" + directory / "a.tif" + "': File too large",
      "cannot save '" + directory / "a.webp" + "': File too large",
      "cannot save '" + directory / "a.ppm" + "': File too large",
  };
  EXPECT_EQ(errors, expected);
  // An empty directory means that neither the target nor a temporary file was left behind.
  EXPECT_EQ(directory.Names(), std::set<std::string>());
}

// A process killed while saving a large picture over a file leaves that
// file whole and, with unnamed temporary files, nothing else.
TEST(ImageSave, SigkillDuringSaveLeavesTheOldFile) {
  Directory directory;
  const std::string target = directory / "big.tif";
  std::unique_ptr<kiv::BitmapBuffer> small = Picture(3, 2);
  // 3000 by 2000 pixels are 18 MB of rows, so a save takes long enough for the kill to be likely
  // to land inside one.
  std::unique_ptr<kiv::BitmapBuffer> big = Picture(3000, 2000);
  std::string error;
  ASSERT_TRUE(kiv::SaveImageFile(*small, target.c_str(), nullptr, &error)) << error;
  const std::string old = Read(target);
  int started[2];
  ASSERT_EQ(::pipe(started), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child never goes back to the test framework: it saves until it is killed. _exit skips the
  // exit handlers and buffered output it has inherited, which would otherwise run or print twice.
  if (child == 0) {
    if (::write(started[1], "s", 1) != 1) ::_exit(1);
    for (;;) kiv::SaveImageFile(*big, target.c_str(), nullptr, &error);
  }
  char byte = 0;
  // Blocks until the child is running, so the wait that follows is not used up by a slow start.
  ASSERT_EQ(::read(started[0], &byte, 1), 1);
  // The first save is under way or done; later ones overwrite the last.
  ::usleep(100000);
  ::kill(child, SIGKILL);
  int status = 0;
  // Once the child is reaped it can write nothing more, so the directory and the file no longer
  // change during the checks.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(started[0]);
  ::close(started[1]);
  // Without unnamed temporary files, the killed save's named one may stay.
  EXPECT_EQ(directory.Names().count("big.tif"), 1u);
  for (const std::string& name : directory.Names()) {
    EXPECT_TRUE(name == "big.tif" || name.compare(0, 9, ".kivsave-") == 0) << name;
  }
  TIFF* tiff = TIFFOpen(target.c_str(), "r");
  ASSERT_NE(tiff, nullptr);
  uint32_t width = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  // Depending on when the kill came, the target is the old picture or a finished new one. Both are
  // right, a mixture is not.
  EXPECT_TRUE(width == 3 || width == 3000) << width;
  if (width == 3) {
    EXPECT_EQ(Read(target), old);
  }
  std::vector<unsigned char> row(TIFFScanlineSize(tiff));
  uint32_t height = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  // Decodes every row, because a file cut short could still have a readable header with the right
  // width.
  for (uint32_t y = 0; y < height; ++y) ASSERT_EQ(TIFFReadScanline(tiff, row.data(), y, 0), 1);
  TIFFClose(tiff);
}

// Returns the contents of the first chunk with this name, or an empty string when there is none.
// Names have four characters, so XMP is asked for as "XMP " with a space. The demuxer points into
// `file` without copying it, so the bytes are copied out before it is deleted.
std::string WebpChunk(const std::string& file, const char* fourcc) {
  WebPData data;
  data.bytes = reinterpret_cast<const uint8_t*>(file.data());
  data.size = file.size();
  WebPDemuxer* demuxer = WebPDemux(&data);
  EXPECT_NE(demuxer, nullptr);
  WebPChunkIterator chunk;
  std::string bytes;
  if (WebPDemuxGetChunk(demuxer, fourcc, 1, &chunk)) {
    bytes.assign(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  WebPDemuxDelete(demuxer);
  return bytes;
}

TEST(ImageSave, WebpKeepsMetadataInItsChunks) {
  Directory directory;
  const kiv::ImageMetadata metadata = Metadata();
  std::unique_ptr<kiv::BitmapBuffer> bitmap = Picture();
  std::string error;
  for (const char* name : {"a.webp", "none.webp"}) {
    // The file name selects the case: "a.webp" gets the metadata, "none.webp" a null pointer.
    const bool with = name[0] == 'a';
    ASSERT_TRUE(
        kiv::SaveImageFile(*bitmap, (directory / name).c_str(), with ? &metadata : nullptr, &error))
        << error;
    const std::string file = Read(directory / name);
    int width = 0;
    int height = 0;
    uint8_t* decoded =
        WebPDecodeRGB(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &width, &height);
    ASSERT_NE(decoded, nullptr) << name;
    EXPECT_EQ(width, 37);
    EXPECT_EQ(height, 23);
    for (unsigned int y : {2u, 11u, 20u}) {
      for (unsigned int x : {3u, 30u}) {
        const std::vector<int> want = Rgb(*bitmap, x, y);
        // The decoder returns red first with no padding, so a row is 37 * 3 bytes. The sampled
        // columns 3 and 30 are far from the red step at 18, which leaves room for lossy coding
        // within 32.
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(decoded[(y * 37 + x) * 3 + c], want[c], 32);
      }
    }
    WebPFree(decoded);
    if (!with) {
      // A file without metadata must not get an empty or default profile.
      EXPECT_TRUE(WebpChunk(file, "ICCP").empty());
      continue;
    }
    EXPECT_EQ(WebpChunk(file, "ICCP"), metadata.m_icc);
    EXPECT_EQ(WebpChunk(file, "XMP "), metadata.m_xmp);
    const ExifFacts exif = Facts(WebpChunk(file, "EXIF"));
    EXPECT_EQ(exif.m_orientation, 6);
    EXPECT_EQ(exif.m_make, "Camera Maker");
    EXPECT_FALSE(exif.m_thumbnail);
  }
}

// WebP keeps the resolution in the EXIF block, made for it when the
// bitmap has none.
TEST(ImageSave, WebpKeepsTheResolutionInItsExif) {
  Directory directory;
  std::unique_ptr<kiv::BitmapBuffer> bitmap = Picture();
  struct Case {
    const char* name;
    std::string exif;
    unsigned int ppi;
    int orientation;
  };
  // The camera's block has no resolution of its own, so its 300 can come only from m_density. The
  // bare case starts without a block, and its orientation of 0 shows that the new one does not
  // invent that tag.
  const Case cases[] = {
      {"camera.webp", CameraExif(6), 300, 6},
      {"bare.webp", std::string(), 150, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kiv::ImageMetadata metadata;
    metadata.m_exif = c.exif;
    metadata.m_density = c.ppi;
    std::string error;
    ASSERT_TRUE(kiv::SaveImageFile(*bitmap, (directory / c.name).c_str(), &metadata, &error))
        << error;
    const ExifFacts exif = Facts(WebpChunk(Read(directory / c.name), "EXIF"));
    EXPECT_EQ(exif.m_ppi, static_cast<long>(c.ppi));
    EXPECT_EQ(exif.m_orientation, c.orientation);
  }
}

TEST(ImageSave, PpmIsExact) {
  Directory directory;
  std::unique_ptr<kiv::BitmapBuffer> bitmap = Picture(2, 2);
  const kiv::ImageMetadata metadata = Metadata();
  std::string error;
  // Passes full metadata although the format has no place for it. As the whole file is compared,
  // any byte of it that got out would show.
  ASSERT_TRUE(kiv::SaveImageFile(*bitmap, (directory / "a.ppm").c_str(), &metadata, &error));
  std::string expected = "P6\n2 2\n255\n";
  for (unsigned int y = 0; y < 2; ++y) {
    for (unsigned int x = 0; x < 2; ++x) {
      // Expects red, green, blue without row padding: the bitmap's rows are 8 bytes for 6 bytes of
      // pixels, and the file is 11 bytes of header and 12 of pixels.
      for (int value : Rgb(*bitmap, x, y)) expected += static_cast<char>(value);
    }
  }
  EXPECT_EQ(Read(directory / "a.ppm"), expected);
}

// A damaged EXIF block is dropped, never a reason to fail.
TEST(ImageSave, DamagedExifIsDropped) {
  Directory directory;
  kiv::ImageMetadata metadata;
  // A valid little-endian TIFF header whose directory offset is 0x7fffffff, far beyond the 48
  // bytes of the block. It passes a look at the first bytes and fails only when the offset is
  // followed.
  metadata.m_exif = std::string("II*\0\xff\xff\xff\x7f", 8) + std::string(40, '\xee');
  metadata.m_xmp = "<x/>";
  std::unique_ptr<kiv::BitmapBuffer> bitmap = Picture();
  std::string error;
  for (const char* name : {"a.jpg", "a.tif", "a.webp"}) {
    EXPECT_TRUE(kiv::SaveImageFile(*bitmap, (directory / name).c_str(), &metadata, &error))
        << name << ": " << error;
  }
  const JpegFacts facts = ReadJpeg(directory / "a.jpg");
  // Only the damaged part is lost: the EXIF marker is absent, while the XMP packet from the same
  // metadata is kept.
  EXPECT_TRUE(facts.m_exif.empty());
  EXPECT_EQ(facts.m_xmp, "<x/>");
}

TEST(ImageSave, RefusalsWriteNothing) {
  Directory directory;
  std::unique_ptr<kiv::BitmapBuffer> bitmap = Picture();
  kiv::BitmapBuffer grey(4, 4, 4, IMAGE_FORMAT_GRAY8, 0, 0, nullptr, true);
  kiv::BitmapBuffer empty(0, 4, 0, IMAGE_FORMAT_RGB24, 0, 0, nullptr, true);
  // One pixel over JPEG's limit of 65500, as the next bitmap is one over WebP's 16383. A height of
  // 1 keeps both small, and the strides are multiples of 4.
  kiv::BitmapBuffer wide(65501, 1, 65504 * 3, IMAGE_FORMAT_RGB24, 0, 0, nullptr, true);
  kiv::BitmapBuffer webpWide(16384, 1, 16384 * 3, IMAGE_FORMAT_RGB24, 0, 0, nullptr, true);
  struct Case {
    const kiv::BitmapBuffer* bitmap;
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {bitmap.get(), "a.gif",
       "unknown file kind (.png, .jpg, .jpeg, .tif, .tiff, .webp, .ppm, .heic, .heif, .avif or "
       ".jxl)"},
      {bitmap.get(), "a.png.",
       "unknown file kind (.png, .jpg, .jpeg, .tif, .tiff, .webp, .ppm, .heic, .heif, .avif or "
       ".jxl)"},
      {&grey, "a.png", "only format 3 bitmaps can be saved"},
      {&empty, "a.png", "empty bitmap"},
      {&wide, "a.jpg", "image too large for JPEG (65500 pixels at most per side)"},
      {&webpWide, "a.webp", "image too large for WebP (16383 pixels at most per side)"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(kiv::SaveImageFile(*c.bitmap, (directory / c.name).c_str(), nullptr, &error));
    EXPECT_EQ(error, "cannot save '" + directory / c.name + "': " + c.message);
  }
  // Each refusal has to come before a file is created, or clean up after itself; the directory
  // shows either way.
  EXPECT_EQ(directory.Names(), std::set<std::string>());
  std::string error;
  EXPECT_TRUE(kiv::ImageKindToSave("A.TIFF") && kiv::ImageKindToSave("x.Webp") &&
              kiv::ImageKindToSave("x.jpeg") && !kiv::ImageKindToSave("png"));
  // The kind is fine here and the failure comes from the system, so the message ends with its
  // reason. The missing directory must not be created, as the last check shows.
  EXPECT_FALSE(kiv::SaveImageFile(*bitmap, (directory / "no/a.jpg").c_str(), nullptr, &error));
  EXPECT_EQ(error, "cannot save '" + directory / "no/a.jpg" + "': No such file or directory");
  EXPECT_FALSE(Exists(directory / "no"));
}

}  // namespace
