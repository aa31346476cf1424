// Status posts: the chunk that hands a text to the script's CallBack.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "OutputStuff.h"
#include "TestSupport.h"

using kivtest::LuaHost;
using kivtest::LuaLockIsFree;
using testing::ElementsAre;

// The string pushed first stands for a caller's own value: the height recorded after it must come
// back once six posts are done. An empty reason still brings its separator, so outFAIL with ""
// gives "GetAutoColor:FAIL - ", while the form without a reason ends at FAIL.
TEST(StatusPost, DeliversTheTextAndRestoresTheStack) {
  LuaHost host;
  lua_State* L = host.L();
  lua_pushstring(L, "below");
  const int top = lua_gettop(L);
  LuaCallBack(L, "GetAutoColor:%42");
  outOK(L, "ColorCorrection");
  outFAIL(L, "ColorCorrection");
  outFAIL(L, "GetAutoColor", "Only RGB images supported.");
  outFAIL(L, "GetAutoColor", "");
  outFALSE(L, "GetAutoColor");
  EXPECT_THAT(host.Posted(),
              ElementsAre("GetAutoColor:%42", "ColorCorrection:OK", "ColorCorrection:FAIL",
                          "GetAutoColor:FAIL - Only RGB images supported.", "GetAutoColor:FAIL - ",
                          "GetAutoColor:FALSE"));
  EXPECT_EQ(lua_gettop(L), top);
  EXPECT_TRUE(LuaLockIsFree());
}

// Pins both edges of the length limit: 1951 characters arrive, 1952 and 1955 are dropped with one
// report, 1956 and 4000 with two. A change to the chunk's fixed text or its buffer moves these
// numbers.
TEST(StatusPost, TextsPastTheChunkBufferAreRefused) {
  struct Case {
    std::size_t length;
    bool delivered;
    int reports;
  } cases[] = {
      {1951, true, 0}, {1952, false, 1}, {1955, false, 1}, {1956, false, 2}, {4000, false, 2}};
  for (const Case& c : cases) {
    // A new host for each length, so Posted() counts this case's text alone.
    LuaHost host;
    const std::string text(c.length, 'a');
    testing::internal::CaptureStderr();
    LuaCallBack(host.L(), text.c_str());
    const std::string errors = testing::internal::GetCapturedStderr();
    std::string expected;
    // One report is one whole line, so the 1956 case expects the same line twice.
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

// The first two scripts leave nothing callable, the third raises inside CallBack, and the last
// returns a C function, which Lua 5.1's coroutine.create refuses.
TEST(StatusPost, ScriptFailuresAreDropped) {
  const char* scripts[] = {
      "CallBack = nil",
      "CallBack = 42",
      "function CallBack(text) error('boom') end",
      "function CallBack(text) return print end",
  };
  for (const char* script : scripts) {
    LuaHost host;
    ASSERT_EQ(host.Run(script), "");
    // One value stays below the post, so a leftover error message would show as height 2 and a pop
    // too many as 0.
    lua_pushinteger(host.L(), 1);
    outOK(host.L(), "ColorCorrection");
    EXPECT_EQ(lua_gettop(host.L()), 1) << script;
    EXPECT_TRUE(LuaLockIsFree()) << script;
  }
}

// Nothing resumes the coroutine after its yield, so 'resumed' is never added and steps holds the
// text alone.
TEST(StatusPost, ReturnedFunctionRunsAsCoroutineUpToItsYield) {
  LuaHost host;
  ASSERT_EQ(host.Run("steps = {}\n"
                     "function CallBack(text)\n"
                     "  return function() steps[#steps + 1] = text; coroutine.yield();"
                     " steps[#steps + 1] = 'resumed' end\n"
                     "end"),
            "");
  outOK(host.L(), "GetAutoColor");
  EXPECT_EQ(host.Run("assert(#steps == 1 and steps[1] == 'GetAutoColor:OK')"), "");
  EXPECT_EQ(lua_gettop(host.L()), 0);
}

// The posts of one state run one compiled chunk (the function that calls
// CallBack), in the globals of the calling thread; another state compiles
// its own.
TEST(StatusPost, TheChunkIsCompiledOncePerState) {
  // Level 1 is CallBack itself and level 2 the function that called it. Keeping the functions in
  // the table also keeps them alive, so equal entries mean one function, not a reused address.
  const char* recorder =
      "chunks = {}\n"
      "function CallBack(text) chunks[#chunks + 1] = debug.getinfo(2, 'f').func end";
  LuaHost host, other;
  ASSERT_EQ(host.Run(recorder), "");
  ASSERT_EQ(other.Run(recorder), "");
  // Two different texts from the same function show that the text is not compiled into it.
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
  // The chunk is already compiled here. The old CallBack would have made chunks three long; the
  // new one fills seen, and __index still finds the other globals.
  outOK(host.L(), "GetAutoColor");
  EXPECT_EQ(host.Run("assert(#chunks == 2 and #seen == 1 and seen[1] == 'GetAutoColor:OK')"), "");
}

// As in the composed chunk, coroutine.resume and coroutine.create are looked
// up before CallBack runs; a value CallBack returns goes to create even when
// it is no function, and whatever that makes goes to resume. Only nothing
// returned skips them.
TEST(StatusPost, CoroutineNamesAreLookedUpFirstAndGetWhatCallBackReturns) {
  // With coroutine nil the lookup itself raises, so calls stays 0. With only resume in the table,
  // create reads as nil without an error, and CallBack still runs once.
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
    // Replaces the host's recording CallBack with a counting one; the case's script runs after it
    // and may replace it again.
    ASSERT_EQ(host.Run("calls = 0\nfunction CallBack() calls = calls + 1 end"), "");
    ASSERT_EQ(host.Run(c.script), "");
    outOK(host.L(), "GetAutoColor");
    EXPECT_EQ(host.Run((std::string("assert(") + c.expected + ")").c_str()), "") << c.script;
    EXPECT_EQ(lua_gettop(host.L()), 0);
    EXPECT_TRUE(LuaLockIsFree());
  }
}

// Pasted between quotes into Lua source, this text would end the string, close the calls, set ran
// and comment out the rest.
TEST(StatusPost, QuotesInTheTextAreDataNotCode) {
  LuaHost host;
  const char* text = "x')) ran = true --";
  LuaCallBack(host.L(), text);
  EXPECT_THAT(host.Posted(), ElementsAre(text));
  EXPECT_EQ(host.Run("assert(ran == nil)"), "");
}
