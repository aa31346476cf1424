// The script bitmap handle: the record, pushBitmap and checkBitmap.
#include "LBitmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestSupport.h"

using kivtest::LogCapture;
using kivtest::LuaHost;

namespace {

// The stride is rounded up to a multiple of 4, so 7 pixels take 24 bytes rather than 21. The tests
// hand the new buffer to pushBitmap and don't delete it themselves.
kiv::BitmapBuffer* NewRgb(unsigned width, unsigned height) {
  return new kiv::BitmapBuffer(width, height, (width * 3 + 3) & ~3u, IMAGE_FORMAT_RGB24, 0, 0,
                               nullptr, true);
}

// Called from Lua with the value to test as its last argument. For a wrong type checkBitmap raises
// a Lua error, so the push is not reached.
int CheckTop(lua_State* L) {
  lua_pushboolean(L, checkBitmap(L, -1) != nullptr);
  return 1;
}

}  // namespace

TEST(LBitmapRecord, WithoutABufferAnswersNeutralValues) {
  LBitmap record(nullptr);
  EXPECT_EQ(record.format(), -1);
  EXPECT_EQ(record.width(), 0u);
  EXPECT_EQ(record.height(), 0u);
  EXPECT_EQ(record.padding(), 0u);
  EXPECT_EQ(record.GetBitmapBuffer(), nullptr);
  // The address in m_self is filled in by pushBitmap; a record built directly keeps 0.
  EXPECT_EQ(record.m_self, 0);

  kiv::BitmapBuffer bitmap(5, 3, 16, IMAGE_FORMAT_RGB24, 0, 0, nullptr, true);
  LBitmap wrapped(&bitmap);
  EXPECT_EQ(wrapped.format(), 3);
  EXPECT_EQ(wrapped.width(), 5u);
  EXPECT_EQ(wrapped.height(), 3u);
  EXPECT_EQ(wrapped.padding(), 2u);
  EXPECT_EQ(wrapped.GetBitmapBuffer(), &bitmap);
}

TEST(PushBitmap, WrapsTheBufferInAHandleWithTheHostMetatable) {
  LuaHost host;
  lua_State* L = host.L();
  // A null buffer leaves the stack as it was, so callers must look at the result before they use
  // the top.
  EXPECT_EQ(pushBitmap(L, nullptr), nullptr);
  EXPECT_EQ(lua_gettop(L), 0);

  kiv::BitmapBuffer* bitmap = NewRgb(4, 2);
  LBitmap* record = pushBitmap(L, bitmap);
  ASSERT_EQ(lua_gettop(L), 1);
  EXPECT_EQ(lua_type(L, -1), LUA_TUSERDATA);
  // The record lives inside the userdata block itself, which is why both addresses agree.
  EXPECT_EQ(record, lua_touserdata(L, -1));
  EXPECT_EQ(record->m_self, reinterpret_cast<std::intptr_t>(record));
  EXPECT_EQ(record->GetBitmapBuffer(), bitmap);
  ASSERT_TRUE(lua_getmetatable(L, -1));
  luaL_getmetatable(L, kiv::kBitmapMetatable);
  // Compares the two tables by identity, without calling a metamethod. Both must be popped
  // afterwards so that the handle is on top again for checkBitmap.
  EXPECT_TRUE(lua_rawequal(L, -1, -2));
  lua_pop(L, 2);
  EXPECT_EQ(checkBitmap(L, -1), record);
  EXPECT_EQ(lua_gettop(L), 1);
}

TEST(PushBitmap, WritesThreeDebugRecordsOnlyWhenDebugIsEnabled) {
  LuaHost host;
  kiv::BitmapBuffer* bitmap = NewRgb(7, 3);
  std::vector<kivtest::LogRecord> records;
  {
    LogCapture log(log4cplus::DEBUG_LOG_LEVEL);
    pushBitmap(host.L(), bitmap);
    // Copied out before the capture ends with this scope, as the records are examined below.
    records = log.Records();
  }
  LBitmap* record = static_cast<LBitmap*>(lua_touserdata(host.L(), -1));
  std::ostringstream address;
  address << static_cast<const void*>(bitmap);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "pushBitmap : " + std::to_string(record->m_self));
  EXPECT_EQ(records[1].message, "pushBitmap image : " + address.str());
  EXPECT_EQ(records[2].message, "pushBitmap image w,h: 7 3");
  for (const kivtest::LogRecord& r : records) {
    EXPECT_EQ(r.level, log4cplus::DEBUG_LOG_LEVEL);
    // Only the end of the path is compared, since its start depends on where the sources are
    // built.
    EXPECT_THAT(r.file, testing::EndsWith("Source/Include/LBitmap.h"));
  }
  EXPECT_LT(records[0].line, records[1].line);

  LogCapture quiet(log4cplus::ERROR_LOG_LEVEL);
  pushBitmap(host.L(), NewRgb(1, 1));
  EXPECT_TRUE(quiet.Records().empty());
}

TEST(CheckBitmap, RaisesForAnythingButAHandle) {
  // Each entry is Lua source placed between the brackets of check(). io.stdout matters most: it is
  // a full userdata with another metatable, so testing the type alone would let it through.
  const char* values[] = {"nil",  "42", "'text'", "{}", "io.stdout", "coroutine.create(print)",
                          "print"};
  LuaHost host;
  lua_register(host.L(), "check", CheckTop);
  for (const char* value : values) {
    EXPECT_THAT(host.Run(std::string("check(") + value + ")"), testing::HasSubstr("bad argument"))
        << value;
  }
  // Plain Lua code can't create a light userdata, so it is set as a global from here. Lua gives
  // both kinds the same type name, hence the odd message.
  lua_pushlightuserdata(host.L(), &host);
  lua_setglobal(host.L(), "light");
  EXPECT_THAT(host.Run("check(light)"), testing::HasSubstr("userdata expected, got userdata"));
  // A handle without a buffer is still a handle: check returns true and Run gives an empty string,
  // its answer when no error was raised.
  host.PushHandle(nullptr);
  lua_setglobal(host.L(), "empty");
  EXPECT_EQ(host.Run("assert(check(empty))"), "");
}
