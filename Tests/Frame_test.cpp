// Registration, the bitmap accessors, bounded strings and the reporting path.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "OutputStuff.h"
#include "TestSupport.h"

using kivtest::LogCapture;
using kivtest::LuaHost;
using kivtest::LuaLockIsFree;
using testing::ElementsAre;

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
  // Bytes run blue, green, red, so the first pixel is red 200 and the second blue 200. The 6 pixel
  // bytes are followed by 2 bytes of padding, set to 7 so that a change to them would show.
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
  // The Lua table is red, green, blue: the first pixel gets 0 + 30, 0 + 20 and 200 - 10. In the
  // second, red 0 - 10 stops at 0 instead of wrapping, and the padding comes through as 7, 7.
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
  host.Run("ColorCorrection = 'old'");
  // This value lies on the stack before both registrations, so the unchanged top shows that
  // neither leaves anything behind.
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

  // The script has just cleared one name and overwritten the other, so a second call in the same
  // state must store both again and repeat its line.
  testing::internal::CaptureStdout();
  EXPECT_EQ(register_in_engine(L), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "registered - ColorCorrection plug-in\n");
  EXPECT_EQ(host.Run("assert(type(ColorCorrection) == 'function')"
                     "assert(type(GetAutoColor) == 'function')"),
            "");
  EXPECT_EQ(lua_gettop(L), top);
}

struct AccessorCase {
  int format;
  unsigned width, stride;
  unsigned bpp, padding;
};

TEST(BitmapAccessors, BppAndPaddingFollowTheFormatTable) {
  // Padding is the stride minus width * bpp / 8 in whole bytes, plus 1. Format 3 at width 5 gives
  // 16 - 15 + 1 = 2; 10 pixels at 1 bit count as 1 byte, giving 4 - 1 + 1 = 4. Formats that report
  // 0 bits give 9 - 0 + 1 = 10. With stride 0 the unsigned result wraps: 0 - 12 + 1 becomes
  // 4294967285.
  const AccessorCase cases[] = {
      {3, 4, 12, 24, 1}, {3, 5, 16, 24, 2}, {3, 7, 24, 24, 4}, {6, 10, 4, 1, 4},
      {0, 2, 8, 32, 1},  {1, 2, 8, 32, 1},  {2, 2, 8, 32, 1},  {9, 2, 8, 32, 1},
      {4, 2, 8, 24, 3},  {5, 3, 4, 8, 2},   {8, 3, 4, 8, 2},   {10, 3, 8, 16, 3},
      {7, 3, 9, 0, 10},  {11, 3, 9, 0, 10}, {-1, 3, 9, 0, 10}, {3, 4, 0, 24, 4294967285u},
  };
  for (const AccessorCase& c : cases) {
    kiv::BitmapBuffer bitmap(c.width, 2, c.stride, static_cast<ImageFormat>(c.format), 72, 0,
                             nullptr, true);
    EXPECT_EQ(bitmap.Bpp(), c.bpp) << "format " << c.format;
    EXPECT_EQ(bitmap.Padding(), c.padding) << "format " << c.format << " width " << c.width;
    EXPECT_EQ(bitmap.Width(), c.width);
    EXPECT_EQ(bitmap.Height(), 2u);
    EXPECT_EQ(bitmap.Stride(), c.stride);
    EXPECT_EQ(bitmap.Resolution(), 72);
  }
}

TEST(BitmapLocks, RefusesRowsOutsideAndSecondLocks) {
  kiv::BitmapBuffer bitmap(2, 3, 8, static_cast<ImageFormat>(3), 0, 0, nullptr, true);
  const kiv::BitmapBuffer& reader = bitmap;
  // The arguments are the first row and the row count, on 3 rows. 2 + 2 passes the end, row 4
  // starts past it even with no rows, and 1 + 0xFFFFFFFF would wrap to 0 in 32 bits, so a plain
  // check of the sum would let it in.
  EXPECT_EQ(bitmap.Lock(2, 2), nullptr);
  EXPECT_EQ(bitmap.Lock(4, 0), nullptr);
  EXPECT_EQ(bitmap.Lock(1, 0xFFFFFFFFu), nullptr);
  unsigned char* rows = bitmap.Lock(1, 2);
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(reader.Lock(0, 1), nullptr) << "a second lock before the unlock";
  {
    // The capture lives only in this block, so the count covers the mismatched unlock alone; rows
    // itself is still to be unlocked afterwards.
    LogCapture log(log4cplus::ERROR_LOG_LEVEL);
    bitmap.Unlock(rows + 1);
    EXPECT_EQ(log.Records().size(), 1u) << "an unlock of another pointer is reported";
  }
  bitmap.Unlock(rows);
  const unsigned char* empty = reader.Lock(3, 0);
  ASSERT_NE(empty, nullptr) << "the empty lock at the end";
  // Rows 1 and 3 are two strides of 8 apart, so the end lies 16 bytes after rows.
  EXPECT_EQ(empty, rows + 2 * 8 - 8 + 8);
  reader.Unlock(empty);
  EXPECT_FALSE(bitmap.IsLocked());
}

TEST(BoundedStrings, CopyFollowsBsdSemantics) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  // The result is the full source length, whatever fits, so a result not below the size means
  // truncation. Size 0 writes nothing, not even the terminator; size 5 keeps 4 characters and a
  // terminator, leaving buffer[5] alone.
  EXPECT_EQ(kiv::strlcpy(buffer, "abc", 0), 3u);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(kiv::strlcpy(buffer, "abc", 1), 3u);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(kiv::strlcpy(buffer, "0123456789", 5), 10u);
  EXPECT_STREQ(buffer, "0123");
  EXPECT_EQ(buffer[5], 'x');
  EXPECT_EQ(kiv::strlcpy(buffer, "abc", sizeof buffer), 3u);
  EXPECT_STREQ(buffer, "abc");
}

TEST(BoundedStrings, AppendFollowsBsdSemantics) {
  char buffer[8] = "abc";
  EXPECT_EQ(kiv::strlcat(buffer, "de", sizeof buffer), 5u);
  EXPECT_STREQ(buffer, "abcde");
  // 5 + 5 gives 10, although only 2 more characters fit before the terminator in 8 bytes.
  EXPECT_EQ(kiv::strlcat(buffer, "fghij", sizeof buffer), 10u);
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_EQ(kiv::strlcat(buffer, "xyz", sizeof buffer), 10u) << "full: length plus source";
  EXPECT_STREQ(buffer, "abcdefg");
  // No terminator lies within the 4 bytes, so the size stands in for the length, 4 + 2 = 6, and
  // nothing is written.
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(kiv::strlcat(unterminated, "xy", sizeof unterminated), 6u);
  EXPECT_EQ(std::string(unterminated, 4), "abcd");
}

TEST(ErrorReport, WritesStandardErrorAndOneLogRecord) {
  struct Case {
    const char* detail;
    const char* text;
  } cases[] = {
      {nullptr, "Error:bad thing"},
      {" \tleft  right \t", "Error:bad thing \"left  right\""},
      {"", "Error:bad thing \"\""},
      {"   ", "Error:bad thing \"\""},
  };
  for (const Case& c : cases) {
    // A fresh capture for each row keeps the expected count at one record.
    LogCapture log(log4cplus::ERROR_LOG_LEVEL);
    testing::internal::CaptureStderr();
    std::ostream& stream = kivError("bad thing", c.detail);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.text) + "\n");
    EXPECT_EQ(&stream, &std::cerr);
    const std::vector<kivtest::LogRecord> records = log.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log4cplus::ERROR_LOG_LEVEL);
    EXPECT_EQ(records[0].message, c.text);
    EXPECT_GT(records[0].line, 0);
  }
}

TEST(ErrorReport, NoRecordWhenTheErrorLevelIsOff) {
  LogCapture log(log4cplus::OFF_LOG_LEVEL);
  testing::internal::CaptureStderr();
  kivError("quiet", nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error:quiet\n");
  EXPECT_TRUE(log.Records().empty());
}

TEST(StatusPost, DeliversTheTextAndRestoresTheStack) {
  LuaHost host;
  lua_State* L = host.L();
  lua_pushstring(L, "below");
  const int top = lua_gettop(L);
  // The %42 would be altered if the text were used as a format string; it has to arrive as it is.
  LuaCallBack(L, "GetAutoColor:%42");
  outOK(L, "ColorCorrection");
  outFAIL(L, "ColorCorrection");
  outFAIL(L, "GetAutoColor", "Only RGB images supported.");
  // An empty reason still adds the " - " separator, while leaving the argument out drops it.
  outFAIL(L, "GetAutoColor", "");
  outFALSE(L, "GetAutoColor");
  EXPECT_THAT(host.Posted(),
              ElementsAre("GetAutoColor:%42", "ColorCorrection:OK", "ColorCorrection:FAIL",
                          "GetAutoColor:FAIL - Only RGB images supported.", "GetAutoColor:FAIL - ",
                          "GetAutoColor:FALSE"));
  EXPECT_EQ(lua_gettop(L), top);
  EXPECT_TRUE(LuaLockIsFree());
}

TEST(StatusPost, TextsPastTheChunkBufferAreRefused) {
  struct Case {
    std::size_t length;
    bool delivered;
    // Counts the error lines: none up to length 1951, one from 1952, where delivery stops, and two
    // from 1956.
    int reports;
  } cases[] = {
      {1951, true, 0}, {1952, false, 1}, {1955, false, 1}, {1956, false, 2}, {4000, false, 2}};
  for (const Case& c : cases) {
    LuaHost host;
    const std::string text(c.length, 'a');
    testing::internal::CaptureStderr();
    LuaCallBack(host.L(), text.c_str());
    const std::string errors = testing::internal::GetCapturedStderr();
    std::string expected;
    for (int i = 0; i < c.reports; ++i) expected += "Error:String too long\n";
    EXPECT_EQ(errors, expected) << c.length;
    EXPECT_EQ(host.Posted().size(), c.delivered ? 1u : 0u) << c.length;
    if (c.delivered) {
      EXPECT_EQ(host.Posted()[0], text);
    }
    EXPECT_EQ(lua_gettop(host.L()), 0);
    EXPECT_TRUE(LuaLockIsFree());
  }
}

TEST(StatusPost, ScriptFailuresAreDropped) {
  // Each script fails at another stage: no CallBack, one that can't be called, one that raises an
  // error, and one that returns a C function, which coroutine.create in Lua 5.1 refuses.
  const char* scripts[] = {
      "CallBack = nil",
      "CallBack = 42",
      "function CallBack(text) error('boom') end",
      "function CallBack(text) return print end",
  };
  for (const char* script : scripts) {
    LuaHost host;
    ASSERT_EQ(host.Run(script), "");
    lua_pushinteger(host.L(), 1);
    outOK(host.L(), "ColorCorrection");
    EXPECT_EQ(lua_gettop(host.L()), 1) << script;
    EXPECT_TRUE(LuaLockIsFree()) << script;
  }
}

TEST(StatusPost, ReturnedFunctionRunsAsCoroutineUpToItsYield) {
  LuaHost host;
  ASSERT_EQ(host.Run("steps = {}\n"
                     "function CallBack(text)\n"
                     "  return function() steps[#steps + 1] = text; coroutine.yield();"
                     " steps[#steps + 1] = 'resumed' end\n"
                     "end"),
            "");
  // One post resumes the new coroutine once, so it records the text and stops at the yield;
  // 'resumed' would need a second resume.
  outOK(host.L(), "GetAutoColor");
  EXPECT_EQ(host.Run("assert(#steps == 1 and steps[1] == 'GetAutoColor:OK')"), "");
  EXPECT_EQ(lua_gettop(host.L()), 0);
}

// The posts of one state run one compiled chunk (the function that calls
// CallBack), in the globals of the calling thread; another state compiles
// its own.
TEST(StatusPost, TheChunkIsCompiledOncePerState) {
  // Level 2 of debug.getinfo is the caller of CallBack, that is the chunk. Lua compares functions
  // by identity, so equal entries mean that the same function ran twice.
  const char* recorder =
      "chunks = {}\n"
      "function CallBack(text) chunks[#chunks + 1] = debug.getinfo(2, 'f').func end";
  LuaHost host, other;
  ASSERT_EQ(host.Run(recorder), "");
  ASSERT_EQ(other.Run(recorder), "");
  LuaCallBack(host.L(), "GetAutoColor:%1");
  outOK(host.L(), "GetAutoColor");
  LuaCallBack(other.L(), "GetAutoColor:%1");
  EXPECT_EQ(host.Run("assert(#chunks == 2 and chunks[1] == chunks[2])"), "");
  EXPECT_EQ(other.Run("assert(#chunks == 1)"), "");
  EXPECT_EQ(lua_gettop(host.L()), 0);

  // A thread whose globals changed meanwhile finds the CallBack there.
  ASSERT_EQ(
      host.Run("seen = {}\n"
               "setfenv(0, setmetatable({CallBack = function(text) seen[#seen + 1] = text end},"
               " {__index = _G}))"),
      "");
  // The new globals table falls back to the old one through __index, so chunks and assert are
  // still found. The post lands in seen while chunks stays at 2, so the old CallBack wasn't used.
  outOK(host.L(), "GetAutoColor");
  EXPECT_EQ(host.Run("assert(#chunks == 2 and #seen == 1 and seen[1] == 'GetAutoColor:OK')"), "");
}

// As in the composed chunk, coroutine.resume and coroutine.create are looked
// up before CallBack runs; a value CallBack returns goes to create even when
// it is no function, and whatever that makes goes to resume. Only nothing
// returned skips them.
TEST(StatusPost, CoroutineNamesAreLookedUpFirstAndGetWhatCallBackReturns) {
  // Without coroutine the lookup fails first, so calls stays 0. A table with no create only yields
  // nil, which does no harm here because this CallBack returns nothing. The third script hands 42
  // to create and 'made' to resume; the last returns nothing, so created stays nil.
  struct Case {
    const char* script;
    const char* expected;
  } cases[] = {
      {"coroutine = nil", "calls == 0"},
      {"coroutine = {resume = print}", "calls == 1"},
      {"CallBack = function() calls = calls + 1 return 42 end\n"
       "coroutine = {create = function(f) created = f return 'made' end,"
       " resume = function(c) resumed = c end}",
       "calls == 1 and created == 42 and resumed == 'made'"},
      {"CallBack = function() calls = calls + 1 end\n"
       "coroutine = {create = function(f) created = true end, resume = print}",
       "calls == 1 and created == nil"},
  };
  for (const Case& c : cases) {
    LuaHost host;
    ASSERT_EQ(host.Run("calls = 0\nfunction CallBack() calls = calls + 1 end"), "");
    ASSERT_EQ(host.Run(c.script), "");
    outOK(host.L(), "GetAutoColor");
    EXPECT_EQ(host.Run((std::string("assert(") + c.expected + ")").c_str()), "") << c.script;
    EXPECT_EQ(lua_gettop(host.L()), 0);
    EXPECT_TRUE(LuaLockIsFree());
  }
}

TEST(StatusPost, QuotesInTheTextAreDataNotCode) {
  LuaHost host;
  // Pasted between quotes in a chunk, this would end the string, close the calls and set ran, and
  // the trailing -- would comment out the rest. It has to reach CallBack as a plain value.
  const char* text = "x')) ran = true --";
  LuaCallBack(host.L(), text);
  EXPECT_THAT(host.Posted(), ElementsAre(text));
  EXPECT_EQ(host.Run("assert(ran == nil)"), "");
}
