// GetAutoWhite and WhiteBalance on photos with their ICC profiles: one
// scene stored in the common RGB spaces balances to the same colours, a
// photo without a profile to the very bytes it always did, gains move
// between photos of different spaces, and profiles that cannot be used
// leave sRGB and say why.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "TestClock.h"
#include "TestProfiles.h"
#include "TestSupport.h"
#include "WhiteBalanceEntry.h"
#include <kiv/CancelChannel.h>

using kivtest::LuaHost;

namespace {

const unsigned kWidth = 160, kHeight = 120;

// image(bytes): a handle around a kWidth x kHeight bitmap of the pixels in
// `bytes` (blue, green, red, no padding); pixels(handle): its pixels so.
int Image(lua_State* L) {
  std::size_t size = 0;
  const char* bytes = luaL_checklstring(L, 1, &size);
  luaL_argcheck(L, size == 3 * kWidth * kHeight, 1, "wrong size");
  kiv::BitmapBuffer* bitmap =
      new kiv::BitmapBuffer(kWidth, kHeight, 3 * kWidth, IMAGE_FORMAT_RGB24, 0, 0, nullptr, true);
  unsigned char* rows = bitmap->Lock(0, kHeight);
  std::copy(bytes, bytes + size, rows);
  bitmap->Unlock(rows);
  kivtest::PushHostHandle(L, bitmap);
  return 1;
}

int Pixels(lua_State* L) {
  const kiv::BitmapBuffer* bitmap = kivtest::HandleBuffer(L, 1);
  const unsigned char* rows = bitmap->Lock(0, bitmap->Height());
  lua_pushlstring(L, reinterpret_cast<const char*>(rows), bitmap->ByteSize());
  bitmap->Unlock(rows);
  return 1;
}

double Encode(double linear) {
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

// A photo-like scene under a warm light, as sRGB: patches of coloured
// surfaces, grey ones among them, with a little grain.
std::string Scene() {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> unit(0, 1);
  const double light[3] = {1.0, 0.66, 0.38};
  std::vector<double> surfaces(3 * 16 * 12);
  for (std::size_t i = 0; i < surfaces.size() / 3; ++i) {
    const double level = 0.05 + 0.8 * unit(random), grey = i % 5 == 0 ? 1 : unit(random);
    for (int c = 0; c < 3; ++c)
      surfaces[3 * i + c] = level * (grey + (1 - grey) * std::pow(unit(random), 3));
  }
  std::string pixels(3 * kWidth * kHeight, '\0');
  for (unsigned y = 0; y < kHeight; ++y)
    for (unsigned x = 0; x < kWidth; ++x) {
      const double* surface = &surfaces[3 * ((y / 10) * 16 + x / 10)];
      for (int c = 0; c < 3; ++c) {
        const double value = surface[c] * light[c] * (0.97 + 0.06 * unit(random));
        pixels[3 * (y * kWidth + x) + 2 - c] =
            static_cast<char>(std::lround(255 * Encode(std::fmin(value, 1))));
      }
    }
  return pixels;
}

class ColorManagedBalance : public testing::Test {
 protected:
  void SetUp() override {
    kiv::RaiseCancelRequest(0);
    lua_State* L = m_host.L();
    testing::internal::CaptureStdout();
    register_in_engine(L);
    testing::internal::GetCapturedStdout();
    lua_register(L, "image", Image);
    lua_register(L, "pixels", Pixels);
    const std::string srgb = Scene();
    lua_pushlstring(L, srgb.data(), srgb.size());
    lua_setglobal(L, "srgb");
  }

  // Runs `code` with the global `profile` set (empty: nil) and returns the
  // global `result`, a string.
  std::string Run(const std::string& code, const std::string& profile = "",
                  const std::string& picture = Scene()) {
    lua_State* L = m_host.L();
    if (profile.empty()) {
      lua_pushnil(L);
    } else {
      lua_pushlstring(L, profile.data(), profile.size());
    }
    lua_setglobal(L, "profile");
    lua_pushlstring(L, picture.data(), picture.size());
    lua_setglobal(L, "scene");
    const std::string error = m_host.Run("src = image(scene)\n" + code);
    EXPECT_EQ(error, "");
    lua_getglobal(L, "result");
    const std::string result = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
    lua_pop(L, 1);
    return result;
  }

  LuaHost m_host;
};

}  // namespace

TEST_F(ColorManagedBalance, OneSceneInEverySpaceBalancesToTheSameColours) {
  const std::string scene = Scene();
  const std::string reference = Run("result = pixels(WhiteBalance(src, GetAutoWhite(src)))");
  for (const std::string& name : kivtest::RgbProfileNames()) {
    SCOPED_TRACE(name);
    const std::string profile = kivtest::RgbProfile(name);
    const std::string stored = kivtest::ConvertPixels(scene, "", profile);
    const std::string balanced =
        Run("local t = GetAutoWhite(src, {profile = profile})\n"
            "local out, said = WhiteBalance(src, t, {profile = profile})\n"
            "assert(t.space == said.space and said.note == nil and t.note == nil, said.space)\n"
            "result = said.space .. '\\n' .. pixels(out)",
            profile, stored);
    ASSERT_EQ(balanced.substr(0, name.size() + 1), name + "\n");
    const double inputs =
        kivtest::MeanDifference(kivtest::ConvertPixels(stored, profile, ""), scene);
    const double results = kivtest::MeanDifference(
        kivtest::ConvertPixels(balanced.substr(name.size() + 1), profile, ""), reference);
    // Beside them, the same photo balanced as if it were sRGB.
    const std::string asSrgb =
        Run("result = pixels(WhiteBalance(src, GetAutoWhite(src)))", "", stored);
    const double unmanaged =
        kivtest::MeanDifference(kivtest::ConvertPixels(asSrgb, profile, ""), reference);
    std::printf(
        "%-13s balanced to the sRGB photo's result within CIEDE2000 %.2f (inputs %.2f; read as "
        "sRGB %.2f)\n",
        name.c_str(), results, inputs, unmanaged);
    EXPECT_LE(results, name == "ProPhoto RGB" ? 1.5 : 1.0);
  }
}

TEST_F(ColorManagedBalance, WithoutAProfileTheBytesAreAsTheyAlwaysWere) {
  // The FNV-1a hash of the bytes the sRGB curve gives, worked out apart in
  // double precision; one result, the bitmap, and no word of a space.
  const std::string out =
      Run("local out, said = WhiteBalance(src, {0.8, 1, 1.3}, {strength = 0.7})\n"
          "assert(said == nil and GetAutoWhite(src).space == nil)\n"
          "result = pixels(out)");
  std::uint32_t hash = 2166136261u;
  for (char byte : out) hash = (hash ^ static_cast<unsigned char>(byte)) * 16777619u;
  EXPECT_EQ(hash, 2950805876u);
}

TEST_F(ColorManagedBalance, GainsMoveBetweenPhotosOfDifferentSpaces) {
  // Gains estimated on the P3 photo, applied to the P3 photo itself and to
  // the sRGB photo of the same scene (`srgb`).
  const std::string p3 = kivtest::RgbProfile("Display P3");
  const std::string stored = kivtest::ConvertPixels(Scene(), "", p3);
  const std::string both =
      Run("local t = GetAutoWhite(src, {profile = profile})\n"
          "result = pixels(WhiteBalance(src, t, {profile = profile})) ..\n"
          "  pixels(WhiteBalance(image(srgb), t))",
          p3, stored);
  ASSERT_EQ(both.size(), 2 * stored.size());
  EXPECT_LE(kivtest::MeanDifference(kivtest::ConvertPixels(both.substr(0, stored.size()), p3, ""),
                                    both.substr(stored.size())),
            1.0);
}

TEST_F(ColorManagedBalance, ProfilesThatCannotBeUsedLeaveSrgbAndSayWhy) {
  const std::string p3 = kivtest::RgbProfile("Display P3");
  std::string huge = p3;
  huge.resize((std::size_t(4) << 20) + 1, '\0');
  struct Case {
    const char* what;
    std::string profile;
    const char* note;
  } cases[] = {
      {"damaged", std::string("\0\0\2\0 no profile", 15), "profile not used: damaged"},
      {"truncated", p3.substr(0, 300), "profile not used: "},
      {"over 4 MB", huge, "profile not used: over 4 MB"},
      {"LUT-based, refused", kivtest::LutProfile(false),
       "profile not used: lcms2 cannot transform into it"},
      {"device link", kivtest::DeviceLink(), "profile not used: a device link"},
      {"CMYK", kivtest::RgbProfileCalled("CMYK"), "profile not used: a CMYK profile"},
      {"Lab", kivtest::RgbProfileCalled("Lab"), "profile not used: a Lab profile"},
      {"grey on a colour photo", kivtest::GreyProfile(),
       "profile not used: a grey profile on a colour picture"},
  };
  // As without a profile, and the space and the reason said.
  const std::string plain =
      Run("local t = GetAutoWhite(src)\n"
          "result = t[1] .. ' ' .. t[2] .. ' ' .. t[3] .. pixels(WhiteBalance(src, t))");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    const std::string got = Run(
        "local t = GetAutoWhite(src, {profile = profile})\n"
        "local out, said = WhiteBalance(src, t, {profile = profile})\n"
        "assert(t.space == 'sRGB' and said.space == 'sRGB' and t.note == said.note,\n"
        "  tostring(t.space) .. tostring(said.space) .. tostring(t.note) .. tostring(said.note))\n"
        "note = t.note\n"
        "result = t[1] .. ' ' .. t[2] .. ' ' .. t[3] .. pixels(out)",
        c.profile);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(got == plain);
    ASSERT_EQ(m_host.Run("result = note"), "");
    lua_getglobal(m_host.L(), "note");
    const std::string note = lua_tostring(m_host.L(), -1);
    lua_pop(m_host.L(), 1);
    EXPECT_EQ(note.rfind(c.note, 0), 0u) << note;
  }
}

TEST_F(ColorManagedBalance, AGreyProfileOnAGreyPhotoIsItsToneCurve) {
  std::string grey = Scene();
  for (std::size_t i = 0; i < grey.size(); i += 3) grey[i] = grey[i + 2] = grey[i + 1];
  // Gamma 2.2 read for what it is: code 128 is 0.2195 of the light, which
  // doubled is code 175 (the sRGB curve would give 176).
  grey[0] = grey[1] = grey[2] = static_cast<char>(128);
  const std::string got =
      Run("local out, said = WhiteBalance(src, {2, 2, 2}, {profile = profile})\n"
          "local r, g, b = pixels(out):byte(1, 3)\n"
          "result = said.space .. ' ' .. r .. ' ' .. g .. ' ' .. b",
          kivtest::GreyProfile(), grey);
  EXPECT_EQ(got, "Grey 2.2 175 175 175");
}

TEST_F(ColorManagedBalance, ACopyForTheScreenIsConvertedToSrgb) {
  // Unit gains and toSrgb: the picture as lcms2 converts it, within a code.
  const std::string p3 = kivtest::RgbProfile("Display P3");
  const std::string stored = kivtest::ConvertPixels(Scene(), "", p3);
  const std::string shown =
      Run("result = pixels(WhiteBalance(src, {1, 1, 1}, {profile = profile, toSrgb = true,\n"
          "  keepClipped = false}))",
          p3, stored);
  const std::string expected = kivtest::ConvertPixels(stored, p3, "");
  ASSERT_EQ(shown.size(), expected.size());
  int largest = 0;
  for (std::size_t i = 0; i < shown.size(); ++i)
    largest = std::max(largest, std::abs(static_cast<unsigned char>(shown[i]) -
                                         static_cast<unsigned char>(expected[i])));
  EXPECT_LE(largest, 1);
}
