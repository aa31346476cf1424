// Both plug-ins loaded into one Lua state, as a host loads them: each
// registers its own commands, and they work on each other's bitmaps.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"

using testing::ElementsAre;

namespace {

kiv::EntryPoint Entry(const char* path) {
  void* library = dlopen(path, RTLD_NOW);
  EXPECT_NE(library, nullptr) << dlerror();
  if (library == nullptr) return nullptr;
  return reinterpret_cast<kiv::EntryPoint>(dlsym(library, kiv::kEntryPointName));
}

}  // namespace

TEST(TwoPlugins, RegisterSideBySideInOneState) {
  kivtest::LuaHost host;
  lua_State* L = host.L();
  const kiv::EntryPoint colour = Entry(KIV_PLUGIN_PATH);
  const kiv::EntryPoint white = Entry(KIV_WHITEBALANCE_PATH);
  ASSERT_NE(colour, nullptr);
  ASSERT_NE(white, nullptr);
  ASSERT_NE(colour, white);
  testing::internal::CaptureStdout();
  EXPECT_EQ(colour(L), 0);
  EXPECT_EQ(white(L), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "registered - ColorCorrection plug-in\nregistered - WhiteBalance plug-in\n");
  EXPECT_EQ(lua_gettop(L), 0);

  // A bitmap of one warm colour (bytes blue, green, red): both estimates
  // point the same way, and each command takes the other's result (auto
  // would leave one colour alone, as a toned picture).
  kiv::BitmapBuffer* warm =
      new kiv::BitmapBuffer(6, 5, 20, IMAGE_FORMAT_RGB24, 0, 0, nullptr, true);
  unsigned char* rows = warm->Lock(0, 5);
  for (unsigned i = 0; i < 5 * 20; ++i) rows[i] = i % 20 < 18 ? "\x3c\x6e\xaa"[i % 20 % 3] : 0;
  warm->Unlock(rows);
  host.PushHandle(warm);
  lua_setglobal(L, "b");
  EXPECT_EQ(host.Run("local offsets = GetAutoColor(b)\n"
                     "local gains = GetAutoWhite(b, {method = 'shades-of-grey'})\n"
                     "assert(offsets[1] < 0 and offsets[3] > 0)\n"
                     "assert(gains[1] < 1 and gains[3] > 1)\n"
                     "assert(GetAutoWhite(ColorCorrection(b, offsets)))\n"
                     "assert(GetAutoColor(WhiteBalance(b, gains)))\n"),
            "");
  std::vector<std::string> outcomes;
  for (const std::string& text : host.Posted())
    if (text.find(":%") == std::string::npos) outcomes.push_back(text);
  EXPECT_THAT(outcomes, ElementsAre("GetAutoColor:OK", "GetAutoWhite:OK", "ColorCorrection:OK",
                                    "GetAutoWhite:OK", "WhiteBalance:OK", "GetAutoColor:OK"));
}
