// Registration: the entry point, loaded as a host loads it, stores both
// commands and prints one line.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "TestSupport.h"

using kivtest::LuaHost;
using testing::ElementsAre;

// Hands a hand-made picture to the commands as the Lua global src and reads the corrected one back
// from the global out, so the whole way from script to pixels is tried.
TEST(Registration, CommandsRunThroughTheLoadedLibrary) {
  kiv::EntryPoint register_in_engine = kivtest::LoadPluginEntry();
  ASSERT_NE(register_in_engine, nullptr) << dlerror();
  LuaHost host;
  testing::internal::CaptureStdout();
  register_in_engine(host.L());
  testing::internal::GetCapturedStdout();
  // Red on blue: a warm pixel beside a cold one.
  kiv::BitmapBuffer* bitmap =
      new kiv::BitmapBuffer(2, 1, 8, IMAGE_FORMAT_RGB24, 0, 0, nullptr, true);
  unsigned char* pixels = bitmap->Lock(0, 1);
  // Each pixel lies blue, green, red, so 0 0 200 is red and 200 0 0 is blue. The two 7s pad the 6
  // pixel bytes to a row of 8.
  const unsigned char bytes[8] = {0, 0, 200, 200, 0, 0, 7, 7};
  std::memcpy(pixels, bytes, sizeof bytes);
  bitmap->Unlock(pixels);
  host.PushHandle(bitmap);
  lua_setglobal(host.L(), "src");
  EXPECT_EQ(host.Run("t = GetAutoColor(src)\n"
                     "assert(t[1] == -16 and t[2] == 33 and t[3] == -16, table.concat(t, ' '))\n"
                     "out = ColorCorrection(src, {-10, 20, 30})"),
            "");
  lua_getglobal(host.L(), "out");
  kiv::BitmapBuffer* out = kivtest::HandleBuffer(host.L(), -1);
  ASSERT_NE(out, nullptr);
  const unsigned char* result = out->Lock(0, 1);
  // The script's offsets go red, green, blue. The first pixel gives 0+30, 0+20, 200-10; the second
  // 200+30, 0+20 and 0-10, which is held at 0. The padding must keep its 7s.
  EXPECT_THAT(std::vector<unsigned char>(result, result + 8),
              ElementsAre(30, 20, 190, 230, 20, 0, 7, 7));
  out->Unlock(result);
  EXPECT_THAT(host.Posted(), testing::Contains("ColorCorrection:OK"));
}

TEST(Registration, StoresBothCommandsAndPrintsOneLine) {
  kiv::EntryPoint register_in_engine = kivtest::LoadPluginEntry();
  ASSERT_NE(register_in_engine, nullptr) << dlerror();
  LuaHost host;
  lua_State* L = host.L();
  // An older global of the same name must give way to the command.
  host.Run("ColorCorrection = 'old'");
  // A value already on the stack lets the checks of top show an entry point that pops too much as
  // well as one that leaves something behind.
  lua_pushinteger(L, 7);
  const int top = lua_gettop(L);

  testing::internal::CaptureStdout();
  EXPECT_EQ(register_in_engine(L), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "registered - ColorCorrection plug-in\n");
  EXPECT_EQ(lua_gettop(L), top);
  EXPECT_EQ(host.Run("assert(type(ColorCorrection) == 'function')"
                     "assert(type(GetAutoColor) == 'function')"
                     "ColorCorrection = nil; GetAutoColor = 1"),
            "");

  // Registering again in the same state must bring back both commands, the one set to nil and the
  // one overwritten with a number.
  testing::internal::CaptureStdout();
  EXPECT_EQ(register_in_engine(L), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "registered - ColorCorrection plug-in\n");
  EXPECT_EQ(host.Run("assert(type(ColorCorrection) == 'function')"
                     "assert(type(GetAutoColor) == 'function')"),
            "");
  EXPECT_EQ(lua_gettop(L), top);
}
