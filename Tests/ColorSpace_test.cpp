// The colour spaces of ICC profiles as lcms2 reads them: what kind each
// common profile is, the profiles that cannot be used and why, and the
// conversions through the working space against lcms2's own.
#include "ColorSpace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "ColorConversion.h"
#include "MatrixKernels.h"
#include "TestProfiles.h"
#include <kiv/CpuFeatures.h>

namespace {

// A file that cannot be opened gives an empty string, not an error, so callers that need the
// profile must check for that.
std::string ReadFile(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The pointer is not null even for an empty string, so no bytes at all count as a damaged profile
// here, not as the absence of one, which is a null pointer.
std::shared_ptr<const kiv::ColorSpace> SpaceOf(const std::string& bytes) {
  return kiv::ColorSpaceOf(bytes.data(), bytes.size());
}

// Every 15th code of each channel: 18^3 pixels, bytes blue, green, red.
std::string CodeCube() {
  // The codes run 0, 15, ... 255, and 255 is 17 * 15, so both ends of each channel are in the
  // cube: 5832 pixels, 17496 bytes.
  std::string pixels;
  for (int r = 0; r < 256; r += 15)
    for (int g = 0; g < 256; g += 15)
      for (int b = 0; b < 256; b += 15) pixels += {char(b), char(g), char(r)};
  return pixels;
}

// Unit gains and keepClipped off leave just the way through the working space and back, so a
// difference from lcms2 comes from the conversion and not from balancing.
std::string Converted(const std::string& profile, const std::string& pixels, bool toSrgb) {
  const double unit[3] = {1, 1, 1};
  kiv::ConversionOptions options;
  options.keepClipped = false;
  options.toSrgb = toSrgb;
  const kiv::ColorConversion conversion(SpaceOf(profile), unit, options);
  // Convert writes into memory that is there already, so the output is sized first; it is given a
  // count of pixels, not bytes.
  std::string out(pixels.size(), '\0');
  conversion.Convert(reinterpret_cast<const unsigned char*>(pixels.data()),
                     reinterpret_cast<unsigned char*>(&out[0]), pixels.size() / 3);
  return out;
}

// Codes go through unsigned char first: where char is signed, 128 against 127 would otherwise
// count as 255 apart instead of 1. The second string must be at least as long as the first, and
// two empty ones give 0.
int LargestStep(const std::string& a, const std::string& b) {
  int largest = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    largest = std::max(largest, std::abs(int(static_cast<unsigned char>(a[i])) -
                                         int(static_cast<unsigned char>(b[i]))));
  return largest;
}

}  // namespace

TEST(ColorSpace, CommonProfilesAreReadForWhatTheyAre) {
  struct Case {
    std::string bytes;
    kiv::SpaceKind kind;
    const char* name;
  } cases[] = {
      {kivtest::RgbProfile("sRGB"), kiv::SPACE_CURVES, "sRGB"},
      {kivtest::RgbProfile("Display P3"), kiv::SPACE_MATRIX, "Display P3"},
      {kivtest::RgbProfile("Adobe RGB"), kiv::SPACE_MATRIX, "Adobe RGB"},
      {kivtest::RgbProfile("ProPhoto RGB"), kiv::SPACE_MATRIX, "ProPhoto RGB"},
      {kivtest::RgbProfile("Rec. 2020"), kiv::SPACE_MATRIX, "Rec. 2020"},
      {kivtest::LutProfile(true), kiv::SPACE_TRANSFORM, "sRGB by LUT"},
      {kivtest::GreyProfile(), kiv::SPACE_CURVES, "Grey 2.2"},
      // Real profiles, v2 and v4, sampled and parametric curves.
      {ReadFile("/usr/share/color/icc/colord/sRGB.icc"), kiv::SPACE_CURVES, "sRGB"},
      {ReadFile("/usr/share/color/icc/colord/ProPhotoRGB.icc"), kiv::SPACE_MATRIX, "ProPhoto RGB"},
      {ReadFile("/usr/share/color/icc/compatibleWithAdobeRGB1998.icc"), kiv::SPACE_MATRIX,
       "Compatible with Adobe RGB (1998)"},
      {ReadFile("/usr/share/color/icc/sRGB.icc"), kiv::SPACE_CURVES, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "sRGB.icc");
    // The last four profiles are read from the system. If one is not installed, the test stops
    // here with its name in the trace, instead of comparing a fallback to sRGB.
    ASSERT_FALSE(c.bytes.empty());
    const std::shared_ptr<const kiv::ColorSpace> space = SpaceOf(c.bytes);
    EXPECT_EQ(space->m_kind, c.kind);
    EXPECT_EQ(space->m_note, "");
    // One system profile has a null name: its kind is checked, its name is left open.
    if (c.name != nullptr) {
      EXPECT_EQ(space->m_name, c.name);
    }
    // Grey and sRGB profiles share SPACE_CURVES, so m_grey is what tells them apart.
    EXPECT_EQ(space->m_grey, c.kind == kiv::SPACE_CURVES && c.bytes == kivtest::GreyProfile());
    // The matrix kernels' fast form of the encode tables fits every one.
    kiv::EncodeRuns runs;
    // A SPACE_TRANSFORM space is left out, as its colours go through lcms2 and not through encode
    // tables.
    for (int channel = 0; channel < 3 && c.kind != kiv::SPACE_TRANSFORM; ++channel)
      EXPECT_TRUE(kiv::MakeEncodeRuns(space->m_encode[channel].get(), &runs)) << channel;
  }
  kiv::EncodeRuns runs;
  EXPECT_TRUE(kiv::MakeEncodeRuns(kiv::SrgbEncodeTable(), &runs));
  // No profile is sRGB, as always; the same bytes give the very same space.
  EXPECT_EQ(kiv::ColorSpaceOf(nullptr, 0)->m_kind, kiv::SPACE_SRGB);
  EXPECT_EQ(kiv::ColorSpaceOf(nullptr, 0)->m_name, "sRGB");
  const std::string p3 = kivtest::RgbProfile("Display P3");
  // The copy has another address, so the match must come from the bytes. Both shared pointers live
  // until the comparison is done, so equal addresses cannot be freed memory used again.
  EXPECT_EQ(SpaceOf(p3).get(), SpaceOf(std::string(p3)).get());
}

TEST(ColorSpace, ProfilesThatCannotBeUsedGiveSrgbAndSayWhy) {
  const std::string p3 = kivtest::RgbProfile("Display P3");
  std::string huge = p3;
  // One byte over the limit, with a good profile in front, so that the size alone is the reason to
  // refuse it.
  huge.resize(kiv::kMaxProfileBytes + 1, '\0');
  std::string damaged = p3;
  // The first 128 bytes, the ICC header, stay valid; the tag table and the tags after it are
  // overwritten with a fixed pattern, so the failure comes after the header has been read.
  for (std::size_t i = 128; i < damaged.size(); ++i) damaged[i] = static_cast<char>(i * 37);
  struct Case {
    const char* what;
    std::string bytes;
    const char* note;
  } cases[] = {
      {"empty", "", "profile not used: damaged"},
      {"not a profile", "not an ICC profile at all", "profile not used: damaged"},
      {"truncated", p3.substr(0, p3.size() / 2), "profile not used: "},
      {"tags overwritten", damaged, "profile not used: "},
      {"over 4 MB", huge, "profile not used: over 4 MB"},
      {"LUT one way only", kivtest::LutProfile(false),
       "profile not used: lcms2 cannot transform into it"},
      {"device link", kivtest::DeviceLink(), "profile not used: a device link"},
      {"CMYK", kivtest::RgbProfileCalled("CMYK"), "profile not used: a CMYK profile"},
      {"Lab", kivtest::RgbProfileCalled("Lab"), "profile not used: a Lab profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reason belongs in m_note; neither lcms2 nor the code around it may print it as well.
    testing::internal::CaptureStderr();
    const std::shared_ptr<const kiv::ColorSpace> space = SpaceOf(c.bytes);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(space->m_kind, kiv::SPACE_SRGB);
    EXPECT_EQ(space->m_name, "sRGB");
    // A match at position 0 makes this a test of the beginning. For the truncated and overwritten
    // profiles any reason after the colon will do.
    EXPECT_EQ(space->m_note.rfind(c.note, 0), 0u) << space->m_note;
  }
}

TEST(ColorSpace, ConversionsMatchLcms) {
  // Into sRGB, and from the space to itself, within a code of lcms2's own
  // conversion, and mostly the very code.
  const std::string cube = CodeCube();
  std::vector<std::string> profiles;
  for (const std::string& name : kivtest::RgbProfileNames())
    profiles.push_back(kivtest::RgbProfile(name));
  // The LUT profile brings in SPACE_TRANSFORM; the named profiles are curves or matrices.
  profiles.push_back(kivtest::LutProfile(true));
  profiles.push_back(ReadFile("/usr/share/color/icc/colord/ProPhotoRGB.icc"));
  for (const std::string& profile : profiles) {
    SCOPED_TRACE(SpaceOf(profile)->m_name);
    const std::string lcms = kivtest::ConvertPixels(cube, profile, "");
    const std::string ours = Converted(profile, cube, true);
    EXPECT_LE(LargestStep(ours, lcms), 1);
    // With toSrgb off the result is in the space it came from, so the cube itself is the expected
    // answer.
    EXPECT_LE(LargestStep(Converted(profile, cube, false), cube), 1);
  }
}

TEST(ColorSpace, MatrixKernelsGiveTheSameBytes) {
  const std::shared_ptr<const kiv::ColorSpace> space = SpaceOf(kivtest::RgbProfile("Rec. 2020"));
  ASSERT_EQ(space->m_kind, kiv::SPACE_MATRIX);
  // The fixed seed gives the same bytes on every run and platform, so a mismatch can be repeated.
  std::mt19937 random(7);
  std::vector<unsigned char> in(3 * 1000 + 64);
  for (unsigned char& byte : in) byte = static_cast<unsigned char>(random());
  // Puts a full code in one channel of each of the first 30 pixels, in turn blue, green and red,
  // so that keepClipped has something to act on in every channel.
  for (int i = 0; i < 30; ++i) in[3 * i + i % 3] = 255;
  for (bool keepClipped : {false, true}) {
    kiv::MatrixKernelData data;
    const float gains[3] = {0.7f, 1.0f, 1.6f};
    // Pixels are stored blue first and the space's channels red first, so rows and columns are
    // both turned round: data.matrix[0][1] is gains[0] times m_toWorking[2][1]. The gains are in
    // pixel order, 0.7 for blue.
    for (int r = 0; r < 3; ++r) {
      data.decode[r] = space->m_decode16[2 - r];
      data.encode[r] = space->m_encode[2 - r].get();
      for (int c = 0; c < 3; ++c)
        data.matrix[r][c] = static_cast<float>(gains[r] * space->m_toWorking[2 - r][2 - c]);
    }
    data.keepClipped = keepClipped;
    // Every other pass without runs: the kernels' gathers.
    kiv::EncodeRuns runs[3];
    // The data holds plain pointers into runs and into the space's tables, so both must live as
    // long as the kernels use it.
    for (int r = 0; r < 3; ++r)
      data.runs[r] =
          keepClipped && kiv::MakeEncodeRuns(data.encode[r], &runs[r]) ? &runs[r] : nullptr;
    // Without this, a failing MakeEncodeRuns would quietly leave a null pointer and both passes
    // would test the gathers.
    if (keepClipped) {
      ASSERT_NE(data.runs[0], nullptr);
    }
    // Counts just below, at and just above 16 and 64 reach the ends of vector loops, where
    // leftover pixels are handled apart; 333 is five blocks of 64 and 13 more. Zero must be
    // accepted too.
    for (std::size_t pixels : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 128u, 333u, 1000u}) {
      std::vector<unsigned char> expected(3 * pixels), got(3 * pixels);
      kiv::ApplyMatrixScalar(data, in.data(), expected.data(), pixels);
      for (std::uint32_t level : kiv::CpuLevels(kiv::CpuFeatures())) {
        const kiv::MatrixFn kernel = kiv::MatrixKernelFor(level);
        kernel(data, in.data(), got.data(), pixels);
        EXPECT_EQ(got, expected) << pixels << " pixels, level " << level;
        // In place, a kernel that stored a block before reading all the input it still needs would
        // spoil its own source.
        std::vector<unsigned char> inPlace(in.begin(), in.begin() + 3 * pixels);
        kernel(data, inPlace.data(), inPlace.data(), pixels);
        EXPECT_EQ(inPlace, expected) << pixels << " pixels in place, level " << level;
      }
    }
  }
}
