// HEIC, AVIF and JPEG XL: files made here by Debian's own encoders (heif-enc
// from libheif-examples, cjxl from libjxl-tools) at odd sizes, read as the
// reference decoders (heif-convert, djxl) read them; the profile, EXIF and
// XMP they carry; our writers read back by those decoders; and damaged,
// cut and crafted files, which are refused with a message, within the cap.
// A case whose tool is missing is skipped with its name.
#include <gtest/gtest.h>
#include <jxl/encode.h>
#include <lcms2.h>
#include <png.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TestFiles.h"
#include <kiv/BitmapBuffer.h>
#include <kiv/ExifBlock.h>
#include <kiv/ImageFile.h>
#include <kiv/ImageSave.h>
#include <kiv/ImageSize.h>

namespace {

typedef std::unique_ptr<kiv::BitmapBuffer> Bitmap;

const unsigned int kWidth = 45;
const unsigned int kHeight = 31;

// A profile of lcms2's making, wider than sRGB, as a camera's might be:
// with a plain gamma, or with a curve of 256 entries, which JPEG XL cannot
// state in its own terms and keeps as the profile.
std::string WideProfile(bool tabulated = false) {
  const cmsCIExyY white = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries = {{0.68, 0.32, 1.0}, {0.265, 0.69, 1.0}, {0.15, 0.06, 1.0}};
  cmsUInt16Number table[256];
  for (int i = 0; i < 256; ++i) {
    table[i] = static_cast<cmsUInt16Number>(65535 * std::pow(i / 255.0, 1.8) + 0.5);
  }
  cmsToneCurve* curve =
      tabulated ? cmsBuildTabulatedToneCurve16(nullptr, 256, table) : cmsBuildGamma(nullptr, 2.2);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::string bytes(size, '\0');
  cmsSaveProfileToMem(profile, &bytes[0], &size);
  cmsCloseProfile(profile);
  cmsFreeToneCurve(curve);
  return bytes;
}

// sRGB's profile with a private tag of `size` bytes, a run of zeros or
// bytes that vary.
std::string ProfileWithTag(std::size_t size, bool varied) {
  cmsHPROFILE profile = cmsCreate_sRGBProfile();
  std::string tag(size, '\0');
  for (std::size_t i = 0; varied && i < size; ++i) {
    tag[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  cmsWriteRawTag(profile, static_cast<cmsTagSignature>(0x6b697620), tag.data(),
                 static_cast<cmsUInt32Number>(size));
  cmsUInt32Number bytes = 0;
  cmsSaveProfileToMem(profile, nullptr, &bytes);
  std::string icc(bytes, '\0');
  cmsSaveProfileToMem(profile, &icc[0], &bytes);
  cmsCloseProfile(profile);
  return icc;
}

// A JPEG XL of one pixel with `icc` as its profile, as libjxl writes it.
std::string JxlWithProfile(const std::string& icc) {
  JxlEncoder* encoder = JxlEncoderCreate(nullptr);
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = info.ysize = 1;
  info.bits_per_sample = 8;
  info.num_color_channels = 3;
  info.uses_original_profile = JXL_TRUE;
  EXPECT_EQ(JxlEncoderSetBasicInfo(encoder, &info), JXL_ENC_SUCCESS);
  EXPECT_EQ(
      JxlEncoderSetICCProfile(encoder, reinterpret_cast<const uint8_t*>(icc.data()), icc.size()),
      JXL_ENC_SUCCESS);
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder, nullptr);
  JxlEncoderSetFrameLossless(settings, JXL_TRUE);
  const unsigned char pixel[3] = {10, 20, 30};
  const JxlPixelFormat format = {3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  EXPECT_EQ(JxlEncoderAddImageFrame(settings, &format, pixel, sizeof pixel), JXL_ENC_SUCCESS);
  JxlEncoderCloseInput(encoder);
  std::string file(icc.size() + 4096, '\0');
  uint8_t* next = reinterpret_cast<uint8_t*>(&file[0]);
  size_t room = file.size();
  EXPECT_EQ(JxlEncoderProcessOutput(encoder, &next, &room), JXL_ENC_SUCCESS);
  file.resize(file.size() - room);
  JxlEncoderDestroy(encoder);
  return file;
}

bool Have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

bool Succeeds(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The first word of `command`, the tool, when it is not installed.
std::string MissingTool(const std::string& command) {
  const std::string tool = command.substr(0, command.find(' '));
  return Have(tool) ? std::string() : tool;
}

#define SKIP_WITHOUT(command)                                \
  do {                                                       \
    const std::string missing = MissingTool(command);        \
    if (!missing.empty())                                    \
      GTEST_SKIP() << missing                                \
                   << " is not installed (libheif-examples " \
                      "or libjxl-tools)";                    \
  } while (0)

unsigned char Sample(unsigned int x, unsigned int y, int channel) {
  // Smooth ramps with a sharp edge, which every codec keeps within a few
  // levels at high quality.
  const unsigned int edge = x > kWidth / 2 ? 40 : 0;
  return static_cast<unsigned char>(30 + x * 2 + y * (channel + 1) + edge);
}

Bitmap Picture() {
  Bitmap bitmap(new kiv::BitmapBuffer(kWidth, kHeight, (kWidth * 3 + 3) & ~3u, IMAGE_FORMAT_RGB24,
                                      0, 0, nullptr, true));
  unsigned char* rows = bitmap->Lock(0, kHeight);
  for (unsigned int y = 0; y < kHeight; ++y) {
    for (unsigned int x = 0; x < kWidth; ++x) {
      for (int c = 0; c < 3; ++c) rows[y * bitmap->Stride() + x * 3 + c] = Sample(x, y, c);
    }
  }
  bitmap->Unlock(rows);
  return bitmap;
}

// PNG fixtures for the encoders: 8-bit RGB, 16-bit RGB, 8-bit grey and RGBA.
void WritePng(const std::string& path, png_uint_32 format) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = kWidth;
  image.height = kHeight;
  image.format = format;
  const unsigned int channels = PNG_IMAGE_SAMPLE_CHANNELS(format);
  const bool deep = (format & PNG_FORMAT_FLAG_LINEAR) != 0;
  std::vector<png_uint_16> wide(kWidth * kHeight * channels);
  std::vector<png_byte> narrow(kWidth * kHeight * channels);
  for (unsigned int y = 0; y < kHeight; ++y) {
    for (unsigned int x = 0; x < kWidth; ++x) {
      for (unsigned int c = 0; c < channels; ++c) {
        const unsigned char value = c == 3 ? static_cast<unsigned char>(x * 5) : Sample(x, y, c);
        const std::size_t at = (std::size_t(y) * kWidth + x) * channels + c;
        narrow[at] = value;
        // Between the 8-bit levels, so that the rounding shows.
        wide[at] = static_cast<png_uint_16>(value * 257 + (x * 37 % 200));
      }
    }
  }
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0,
                                      deep ? static_cast<const void*>(wide.data()) : narrow.data(),
                                      0, nullptr));
}

Bitmap Load(const std::string& path, kiv::ImageMetadata* metadata = nullptr) {
  std::string error;
  Bitmap bitmap(kiv::LoadImageFile(path.c_str(), metadata, &error));
  EXPECT_TRUE(bitmap != nullptr) << path << ": " << error;
  return bitmap;
}

// The largest difference of any sample; 256 when the sizes differ.
int Difference(const kiv::BitmapBuffer& a, const kiv::BitmapBuffer& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return 256;
  const unsigned char* p = a.Lock(0, a.Height());
  const unsigned char* q = b.Lock(0, b.Height());
  int most = 0;
  for (unsigned int y = 0; y < a.Height(); ++y) {
    for (unsigned int i = 0; i < a.Width() * 3; ++i) {
      most = std::max(most, std::abs(p[y * a.Stride() + i] - q[y * b.Stride() + i]));
    }
  }
  a.Unlock(p);
  b.Unlock(q);
  return most;
}

class PhotoFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    WritePng(m_directory / "rgb.png", PNG_FORMAT_RGB);
    WritePng(m_directory / "deep.png", PNG_FORMAT_LINEAR_RGB);
    WritePng(m_directory / "grey.png", PNG_FORMAT_GRAY);
    WritePng(m_directory / "alpha.png", PNG_FORMAT_RGBA);
  }
  // `command` with $D for the directory.
  std::string In(std::string command) const {
    for (std::size_t at; (at = command.find("$D")) != std::string::npos;) {
      command.replace(at, 2, m_directory / "");
    }
    return command;
  }
  kivtest::Directory m_directory;
};

TEST_F(PhotoFiles, PixelsAsTheReferenceDecodersGiveThem) {
  const struct {
    const char* name;
    const char* encode;
    const char* decode;
  } cases[] = {
      {"HEIC", "heif-enc -q 90 $Drgb.png -o $Dout", "heif-convert $Dout $Dref.png"},
      {"HEIC 10-bit", "heif-enc -q 90 -b 10 $Ddeep.png -o $Dout", "heif-convert $Dout $Dref.png"},
      {"HEIC 12-bit", "heif-enc -q 90 -b 12 $Ddeep.png -o $Dout", "heif-convert $Dout $Dref.png"},
      {"HEIC grey", "heif-enc -q 90 $Dgrey.png -o $Dout", "heif-convert $Dout $Dref.png"},
      {"HEIC with alpha", "heif-enc -q 90 $Dalpha.png -o $Dout", "heif-convert $Dout $Dref.png"},
      {"AVIF", "heif-enc -A -q 90 $Drgb.png -o $Dout", "heif-convert $Dout $Dref.png"},
      // (Debian's aom stops on an assertion making 10-bit AVIF.)
      {"AVIF 12-bit", "heif-enc -A -q 90 -b 12 -p chroma=444 $Ddeep.png -o $Dout",
       "heif-convert $Dout $Dref.png"},
      {"AVIF lossless", "heif-enc -A -L -p chroma=444 --matrix_coefficients=0 $Drgb.png -o $Dout",
       "heif-convert $Dout $Dref.png"},
      {"JPEG XL", "cjxl -d 1 $Drgb.png $Dout", "djxl $Dout $Dref.png"},
      {"JPEG XL 16-bit", "cjxl -d 1 $Ddeep.png $Dout", "djxl $Dout $Dref.png"},
      {"JPEG XL grey", "cjxl -d 1 $Dgrey.png $Dout", "djxl $Dout $Dref.png"},
      {"JPEG XL with alpha", "cjxl -d 0 $Dalpha.png $Dout", "djxl $Dout $Dref.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SKIP_WITHOUT(std::string(c.encode));
    SKIP_WITHOUT(std::string(c.decode));
    const std::string file = m_directory / "out";
    std::remove(file.c_str());
    ASSERT_TRUE(Succeeds(In(c.encode)));
    ASSERT_TRUE(Succeeds(In(c.decode)));
    const Bitmap read = Load(file);
    const Bitmap reference = Load(m_directory / "ref.png");
    ASSERT_TRUE(read && reference);
    EXPECT_EQ(read->Width(), kWidth);
    EXPECT_EQ(read->Height(), kHeight);
    EXPECT_LE(Difference(*read, *reference), 2);
    // The header alone tells the job count as much.
    EXPECT_EQ(kiv::PixelCount(file), std::uint64_t(kWidth) * kHeight);
  }
}

// What the file carries besides pixels: a JPEG with a profile, an EXIF block
// that turns it and an XMP packet, made into HEIC and JPEG XL by the tools,
// which keep all three; the orientation is shown as already applied.
TEST_F(PhotoFiles, ProfileExifAndXmpKept) {
  SKIP_WITHOUT(std::string("heif-enc"));
  SKIP_WITHOUT(std::string("cjxl"));
  kiv::ImageMetadata source;
  source.m_icc = WideProfile();
  source.m_exif = kiv::ExifFromImageTags(6, {{271, "Maker"}, {272, "Model 9"}});
  source.m_xmp =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
      "rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "dc:format=\"image/jpeg\"/></rdf:RDF></x:xmpmeta>";
  std::string error;
  ASSERT_TRUE(kiv::SaveImageFile(*Picture(), (m_directory / "photo.jpg").c_str(), &source, &error))
      << error;
  const struct {
    const char* name;
    const char* encode;
    unsigned int width;  // as shown: HEIF keeps the EXIF orientation as words only
  } cases[] = {
      {"HEIC", "heif-enc -q 90 $Dphoto.jpg -o $Dout", kWidth},
      {"JPEG XL", "cjxl $Dphoto.jpg $Dout", kHeight},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Succeeds(In(c.encode)));
    kiv::ImageMetadata metadata;
    const Bitmap read = Load(m_directory / "out", &metadata);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Width(), c.width);
    EXPECT_EQ(metadata.m_icc, source.m_icc);
    EXPECT_EQ(metadata.m_xmp, source.m_xmp);
    EXPECT_EQ(kiv::ExifOrientation(metadata.m_exif), 1);
    EXPECT_EQ(kiv::ExifImageTexts(metadata.m_exif), kiv::ExifImageTexts(source.m_exif));
    // Only the orientation's value differs.
    ASSERT_EQ(metadata.m_exif.size(), source.m_exif.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < source.m_exif.size(); ++i) {
      differing += metadata.m_exif[i] != source.m_exif[i];
    }
    EXPECT_EQ(differing, 1u);
  }
}

// A colour description without a profile becomes the equivalent profile:
// sRGB's primaries, adapted to D50, in its red column.
TEST_F(PhotoFiles, ColourDescriptionBecomesAProfile) {
  SKIP_WITHOUT(std::string("heif-enc"));
  ASSERT_TRUE(Succeeds(In("heif-enc -A -q 90 $Drgb.png -o $Dout")));
  kiv::ImageMetadata metadata;
  ASSERT_TRUE(Load(m_directory / "out", &metadata));
  const std::string& icc = metadata.m_icc;
  ASSERT_GT(icc.size(), 132u);
  EXPECT_EQ(icc.substr(16, 4), "RGB ");
  EXPECT_EQ(icc.substr(36, 4), "acsp");
  const std::size_t at = icc.find("rXYZ");
  ASSERT_NE(at, std::string::npos);
  auto word = [&](std::size_t i) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(icc.data()) + i;
    return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
  };
  const std::size_t tag = word(at + 4);
  const double x = static_cast<std::int32_t>(word(tag + 8)) / 65536.0;
  const double y = static_cast<std::int32_t>(word(tag + 12)) / 65536.0;
  EXPECT_NEAR(x, 0.4361, 0.002);
  EXPECT_NEAR(y, 0.2225, 0.002);
}

// Our writers, read back by the reference decoders and by us; JPEG XL and
// AVIF lossless give the exact samples; an EXIF orientation becomes the
// format's own, which both readers then apply.
TEST_F(PhotoFiles, SavedFilesReadBack) {
  const Bitmap picture = Picture();
  kiv::ImageMetadata metadata;
  metadata.m_exif = kiv::ExifFromImageTags(6, {{271, "Maker"}});
  metadata.m_xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
  const struct {
    const char* file;
    bool lossless;
    int most;  // difference from the picture as stored
    const char* decode;
  } cases[] = {
      {"a.heic", false, 16, "heif-convert $Da.heic $Dref.png"},
      {"a.avif", false, 16, "heif-convert $Da.avif $Dref.png"},
      {"b.avif", true, 0, "heif-convert $Db.avif $Dref.png"},
      {"a.jxl", false, 16, "djxl $Da.jxl $Dref.png"},
      {"b.jxl", true, 0, "djxl $Db.jxl $Dref.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    kiv::SaveOptions options;
    options.m_lossless = c.lossless;
    std::string error;
    ASSERT_TRUE(
        kiv::SaveImageFile(*picture, (m_directory / c.file).c_str(), &metadata, options, &error))
        << error;
    kiv::ImageMetadata kept;
    const Bitmap read = Load(m_directory / c.file, &kept);
    ASSERT_TRUE(read);
    EXPECT_EQ(kept.m_xmp, metadata.m_xmp);
    EXPECT_EQ(kiv::ExifOrientation(kept.m_exif), 1);
    EXPECT_EQ(kiv::ExifImageTexts(kept.m_exif), kiv::ExifImageTexts(metadata.m_exif));
    // Turned a quarter clockwise, as orientation 6 asks.
    Bitmap turned(new kiv::BitmapBuffer(kHeight, kWidth, (kHeight * 3 + 3) & ~3u,
                                        IMAGE_FORMAT_RGB24, 0, 0, nullptr, true));
    const unsigned char* in = picture->Lock(0, kHeight);
    unsigned char* out = turned->Lock(0, kWidth);
    for (unsigned int y = 0; y < kWidth; ++y) {
      for (unsigned int x = 0; x < kHeight; ++x) {
        std::memcpy(out + y * turned->Stride() + x * 3,
                    in + (kHeight - 1 - x) * picture->Stride() + y * 3, 3);
      }
    }
    turned->Unlock(out);
    picture->Unlock(in);
    EXPECT_LE(Difference(*read, *turned), c.most);
    SKIP_WITHOUT(std::string(c.decode));
    ASSERT_TRUE(Succeeds(In(c.decode)));
    const Bitmap reference = Load(m_directory / "ref.png");
    ASSERT_TRUE(reference);
    EXPECT_LE(Difference(*read, *reference), 2);
  }
}

std::string Decoded(const std::string& file, kiv::BitmapBuffer** bitmap) {
  std::string error;
  *bitmap =
      kiv::DecodeImage(reinterpret_cast<const unsigned char*>(file.data()), file.size(), &error);
  return error;
}

// Cut and damaged copies of each kind: a message or the whole picture,
// never a crash, and never a bitmap of another size.
TEST(PhotoDamage, CutAndMutatedFiles) {
  kivtest::Directory directory;
  const Bitmap picture = Picture();
  for (const char* name : {"a.heic", "a.avif", "a.jxl"}) {
    SCOPED_TRACE(name);
    std::string error;
    ASSERT_TRUE(kiv::SaveImageFile(*picture, (directory / name).c_str(), nullptr, &error)) << error;
    const std::string file = kivtest::Read(directory / name);
    for (std::size_t cut = 0; cut < file.size(); cut += 1 + cut / 8) {
      kiv::BitmapBuffer* bitmap = nullptr;
      error = Decoded(file.substr(0, cut), &bitmap);
      EXPECT_TRUE(bitmap == nullptr ? !error.empty() : bitmap->Width() == kWidth) << cut;
      delete bitmap;
    }
    for (std::size_t at = 0; at < file.size(); at += 7) {
      std::string mutated = file;
      mutated[at] = static_cast<char>(mutated[at] ^ (0x55 + at));
      kiv::BitmapBuffer* bitmap = nullptr;
      error = Decoded(mutated, &bitmap);
      EXPECT_TRUE(bitmap != nullptr || !error.empty()) << at;
      delete bitmap;
    }
  }
}

std::string Big32(std::uint32_t value) {
  return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                     static_cast<char>(value >> 8), static_cast<char>(value)};
}
std::string Big16(std::uint32_t value) {
  return std::string{static_cast<char>(value >> 8), static_cast<char>(value)};
}
std::string Box(const char* type, const std::string& payload) {
  return Big32(static_cast<std::uint32_t>(8 + payload.size())) + type + payload;
}
std::string FullBox(const char* type, const std::string& payload, char version = 0) {
  return Box(type, std::string{version, 0, 0, 0} + payload);
}

// An HEVC decoder record with no parameter sets: version 1, 4-byte NAL
// lengths.
const std::string kDecoderRecord =
    std::string("\x01", 1) + std::string(20, '\0') + "\x03" + std::string(1, '\0');

// A HEIF file whose primary item (1) is a grid of `tiles` HEVC items of
// 64x64 pixels (their data garbage), or a plain HEVC item of `width` x
// `height` when `tiles` is 0.
std::string CraftedHeif(unsigned int tiles, std::uint32_t width, std::uint32_t height) {
  const unsigned int items = tiles + 1;
  std::string infe, iloc, dimg, ipma;
  std::string data = std::string(8, '\0');  // the grid's description, filled below
  for (unsigned int id = 1; id <= items; ++id) {
    infe += FullBox(
        "infe",
        Big16(id) + Big16(0) + (id == 1 && tiles > 0 ? "grid" : "hvc1") + std::string(1, '\0'), 2);
    const std::uint32_t length = id == 1 ? 8 : 16;
    const std::uint32_t offset = id == 1 ? 0 : static_cast<std::uint32_t>(data.size());
    iloc += Big16(id) + Big16(0) + Big16(1) + Big32(offset) + Big32(length);
    if (id > 1) data += std::string(16, '\x40');
    // Property 1: the tile's size, 2: the grid's, 3: the decoder record.
    if (id == 1) {
      ipma += Big16(id) + std::string{2, static_cast<char>(0x82), static_cast<char>(0x83)};
    } else {
      ipma += Big16(id) + std::string{2, static_cast<char>(0x81), static_cast<char>(0x83)};
    }
    if (id > 1) dimg += Big16(id);
  }
  if (tiles > 0) {
    const unsigned int columns = 64;
    const unsigned int rows = (tiles + columns - 1) / columns;
    width = columns * 64;
    height = rows * 64;
    data.replace(0, 8,
                 std::string{0, 0, static_cast<char>(rows - 1), static_cast<char>(columns - 1)} +
                     Big16(width) + Big16(height));
  }
  const std::string ipco =
      Box("ipco", FullBox("ispe", Big32(64) + Big32(64)) +
                      FullBox("ispe", Big32(width) + Big32(height)) + Box("hvcC", kDecoderRecord));
  std::string meta =
      FullBox("hdlr", Big32(0) + "pict" + std::string(13, '\0')) + FullBox("pitm", Big16(1)) +
      FullBox("iinf", Big16(items) + infe) +
      (tiles > 0 ? FullBox("iref", Box("dimg", Big16(1) + Big16(tiles) + dimg)) : std::string()) +
      Box("iprp", ipco + FullBox("ipma", Big32(items) + ipma));
  const std::string ftyp = Box("ftyp", std::string("heic") + Big32(0) + "mif1heic");
  // iloc's offsets are from the file's start: the mdat's payload comes
  // after the meta box, whose size is known once iloc is in it.
  const std::string ilocHeader = std::string{0x44, 0x00} + Big16(items);
  std::string withIloc = FullBox("meta", meta + FullBox("iloc", ilocHeader + iloc));
  const std::uint32_t base = static_cast<std::uint32_t>(ftyp.size() + withIloc.size() + 8);
  std::string shifted;
  for (unsigned int id = 1; id <= items; ++id) {
    const std::size_t at = (id - 1) * 14;
    std::string entry = iloc.substr(at, 14);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(entry.data()) + 6;
    const std::uint32_t offset = std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    entry.replace(6, 4, Big32(offset + base));
    shifted += entry;
  }
  withIloc = FullBox("meta", meta + FullBox("iloc", ilocHeader + shifted));
  return ftyp + withIloc + Box("mdat", data);
}

// Files that claim more than the cap or hold more than a photo holds:
// refused with a message, having allocated little (the limit on the
// address space would stop a large allocation).
TEST(PhotoDamage, CraftedFilesAreRefused) {
  kivtest::Directory directory;
  std::string error;
  ASSERT_TRUE(kiv::SaveImageFile(*Picture(), (directory / "a.jxl").c_str(), nullptr, &error));
  // A codestream that declares 100000 x 100000 pixels, then the default
  // image header.
  std::string hugeJxl("\xff\x0a", 2);
  {
    std::vector<bool> bits;
    auto put = [&](std::uint32_t value, int width) {
      for (int i = 0; i < width; ++i) bits.push_back(((value >> i) & 1) != 0);
    };
    put(0, 1);       // not a multiple of 8
    put(3, 2);       // 30 bits of height
    put(99999, 30);  // the height less one
    put(0, 3);       // no ratio
    put(3, 2);       // 30 bits of width
    put(99999, 30);  // the width less one
    put(1, 1);       // the image header's defaults
    for (std::size_t i = 0; i < bits.size(); i += 8) {
      unsigned char byte = 0;
      for (std::size_t k = 0; k < 8 && i + k < bits.size(); ++k) byte |= bits[i + k] << k;
      hugeJxl += static_cast<char>(byte);
    }
    hugeJxl += std::string(64, '\0');
  }
  const struct {
    const char* name;
    std::string file;
    std::string message;
  } cases[] = {
      {"HEIF of 60000 x 60000", CraftedHeif(0, 60000, 60000), "image too large"},
      {"JPEG XL of 100000 x 100000", hugeJxl, "image too large"},
      {"HEIF grid of 4096 tiles", CraftedHeif(4096, 0, 0), ""},
      // libheif reads 15000 items in 8 seconds; more than 20000 it refuses.
      {"HEIF of 15000 items", CraftedHeif(14999, 0, 0),
       "unsupported HEIF file: 15000 items (5000 at most)"},
      {"HEIF of 30000 items", CraftedHeif(29999, 0, 0),
       "unsupported HEIF file: 30000 items (5000 at most)"},
      // libjxl writes a profile of 20 MB that it then cannot read.
      {"JPEG XL with a profile of 20 MB", JxlWithProfile(ProfileWithTag(20 << 20, true)),
       "corrupt JPEG XL data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kiv::BitmapBuffer* bitmap = nullptr;
    error = Decoded(c.file, &bitmap);
    EXPECT_EQ(bitmap, nullptr);
    delete bitmap;
    if (!c.message.empty()) {
      EXPECT_EQ(error, c.message);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
  EXPECT_EQ(kiv::PixelCountOfHeader(reinterpret_cast<const unsigned char*>(hugeJxl.data()),
                                    hugeJxl.size()),
            100000ull * 100000);
  const std::string heif = CraftedHeif(0, 60000, 60000);
  EXPECT_EQ(
      kiv::PixelCountOfHeader(reinterpret_cast<const unsigned char*>(heif.data()), heif.size()),
      60000ull * 60000);
}

// Lossy JPEG XL codes colour in a space of its own; the pixels read back
// are in the file's colour space again, whether libjxl can render it
// itself (a plain gamma) or lcms2 has to (a tabulated curve).
TEST(PhotoSaving, JpegXlInItsOwnColourSpace) {
  kivtest::Directory directory;
  const Bitmap picture = Picture();
  for (bool tabulated : {false, true}) {
    SCOPED_TRACE(tabulated ? "tabulated" : "gamma");
    kiv::ImageMetadata metadata;
    metadata.m_icc = WideProfile(tabulated);
    std::string error;
    const std::string path = directory / "a.jxl";
    ASSERT_TRUE(kiv::SaveImageFile(*picture, path.c_str(), &metadata, &error)) << error;
    kiv::ImageMetadata read;
    const Bitmap back = Load(path, &read);
    ASSERT_TRUE(back);
    EXPECT_LE(Difference(*back, *picture), 16);
    EXPECT_FALSE(read.m_icc.empty());
  }
}

TEST(PhotoSaving, Refusals) {
  kivtest::Directory directory;
  const Bitmap picture = Picture();
  kiv::SaveOptions lossless;
  lossless.m_lossless = true;
  std::string error;
  EXPECT_FALSE(
      kiv::SaveImageFile(*picture, (directory / "a.heic").c_str(), nullptr, lossless, &error));
  EXPECT_EQ(error, "cannot save '" + directory / "a.heic" +
                       "': lossless HEIC is not supported (lossless is for .avif and .jxl)");
  EXPECT_EQ(directory.Names().size(), 0u);
}

// A profile that libjxl writes as data it cannot read back is left out,
// with a warning, and the file reads; one it keeps is kept.
TEST(PhotoSaving, ProfilesJpegXlCannotKeep) {
  kivtest::Directory directory;
  const Bitmap picture = Picture();
  const struct {
    const char* name;
    std::string icc;
    bool kept;
  } cases[] = {
      {"64 KB of zeros", ProfileWithTag(64 << 10, false), false},
      {"64 KB that vary", ProfileWithTag(64 << 10, true), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kiv::ImageMetadata metadata;
    metadata.m_icc = c.icc;
    std::string warning, error;
    const std::string path = directory / "a.jxl";
    // Lossless: libjxl keeps the profile's own bytes.
    kiv::SaveOptions options;
    options.m_lossless = true;
    ASSERT_TRUE(kiv::SaveImageFile(*picture, path.c_str(), &metadata, options, &warning, &error))
        << error;
    EXPECT_EQ(warning, c.kept ? std::string()
                              : "ICC profile of " + std::to_string(c.icc.size()) +
                                    " bytes left out (libjxl cannot store it)");
    kiv::ImageMetadata read;
    ASSERT_TRUE(Load(path, &read));
    EXPECT_EQ(read.m_icc == c.icc, c.kept);
  }
}

}  // namespace
