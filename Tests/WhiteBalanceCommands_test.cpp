// GetAutoWhite and WhiteBalance in a real Lua state: results, the walk's
// strings, options refused before any work, cancellation, and the bitmaps
// the commands refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestClock.h"
#include "TestSupport.h"
#include "WhiteBalanceEntry.h"
#include <kiv/CancelChannel.h>

using kivtest::LuaHost;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

namespace {

// picture(width, height, r, g, b [, format [, stride [, resolution]]]): a
// host-made handle around a bitmap of one colour (bytes blue, green, red
// for format 3), its padding bytes 0x5a.
int Picture(lua_State* L) {
  const unsigned width = static_cast<unsigned>(luaL_checkinteger(L, 1));
  const unsigned height = static_cast<unsigned>(luaL_checkinteger(L, 2));
  const unsigned char rgb[3] = {static_cast<unsigned char>(luaL_checkinteger(L, 3)),
                                static_cast<unsigned char>(luaL_checkinteger(L, 4)),
                                static_cast<unsigned char>(luaL_checkinteger(L, 5))};
  const int format = static_cast<int>(luaL_optinteger(L, 6, 3));
  // The default stride rounds the row up to a multiple of four bytes: width 5 needs 15 bytes and
  // gets 16, while width 4 needs 12 and stays at 12. An explicit stride is taken unchecked, so a
  // test can ask for one shorter than the row.
  const unsigned stride = static_cast<unsigned>(luaL_optinteger(L, 7, (width * 3 + 3) & ~3u));
  const int resolution = static_cast<int>(luaL_optinteger(L, 8, 0));
  kiv::BitmapBuffer* bitmap = new kiv::BitmapBuffer(
      width, height, stride, static_cast<ImageFormat>(format), resolution, 0, nullptr, true);
  unsigned char* rows = bitmap->Lock(0, height);
  for (unsigned y = 0; y < height; ++y) {
    unsigned char* row = rows + std::size_t(y) * stride;
    // The loop is bounded by the stride, not by the width, so a row shorter than its pixels is
    // filled only as far as it goes. Within the pixels, i % 3 runs 0, 1, 2 and picks rgb[2],
    // rgb[1], rgb[0], which gives blue, green, red.
    for (unsigned i = 0; i < stride; ++i)
      row[i] = i < 3 * width ? rgb[2 - i % 3] : static_cast<unsigned char>(0x5a);
  }
  bitmap->Unlock(rows);
  kivtest::PushHostHandle(L, bitmap);
  return 1;
}

// paint(handle, x, y, r, g, b) and pixel(handle, x, y) -> r, g, b, format 3.
unsigned char* PixelAt(lua_State* L) {
  kiv::BitmapBuffer* bitmap = kivtest::HandleBuffer(L, 1);
  const unsigned x = static_cast<unsigned>(luaL_checkinteger(L, 2));
  const unsigned y = static_cast<unsigned>(luaL_checkinteger(L, 3));
  unsigned char* row = bitmap->Lock(y, 1);
  bitmap->Unlock(row);
  // The offset assumes three bytes to a pixel and leads to the blue one. Callers turn a colour
  // index c (0 for red) into a byte with 2 - c.
  return row + 3 * x;
}

// Lua arguments 4, 5 and 6 are red, green and blue, and land in bytes 2, 1 and 0. It changes the
// handle's own bitmap in place, so tests take their "before" copy of the bytes after painting.
int Paint(lua_State* L) {
  unsigned char* pixel = PixelAt(L);
  for (int c = 0; c < 3; ++c)
    pixel[2 - c] = static_cast<unsigned char>(luaL_checkinteger(L, 4 + c));
  return 0;
}

// Red is pushed first, so Lua receives r, g, b in that order although the bytes lie the other way
// round.
int PixelOf(lua_State* L) {
  const unsigned char* pixel = PixelAt(L);
  for (int c = 0; c < 3; ++c) lua_pushinteger(L, pixel[2 - c]);
  return 3;
}

// Fixture that gives each test a new Lua state with both commands and the picture helpers
// registered. Lua globals such as src therefore last from one Run to the next within a test, but
// not into another test. The cancel request and the clock live outside the fixture, which is why
// SetUp and NextCall deal with them.
class WhiteBalanceCommands : public testing::Test {
 protected:
  void SetUp() override {
    // The request is not part of the Lua state, so one left pending by an earlier test would
    // cancel the first command run here.
    kiv::RaiseCancelRequest(0);
    lua_State* L = m_host.L();
    // Capturing keeps the registration line out of the test output and lets its exact text be
    // checked. The capture has to be ended before a test starts another one.
    testing::internal::CaptureStdout();
    register_in_engine(L);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "registered - WhiteBalance plug-in\n");
    lua_register(L, "picture", Picture);
    lua_register(L, "paint", Paint);
    lua_register(L, "pixel", PixelOf);
    kivtest::RegisterBitmapProbes(L);
    // Comes last so that a test begins with an empty list of posted strings and with the throttle
    // already open.
    NextCall();
  }

  // Forget the strings posted so far and let the throttle's ten seconds pass.
  void NextCall() {
    // Sixty seconds on the test clock are well past the ten the throttle needs, and no real time
    // is spent waiting.
    kivtest::AdvanceClock(boost::posix_time::seconds(60));
    m_host.ClearPosted();
  }

  // Runs a chunk and returns its error text, which is empty on success; a failed assert inside the
  // Lua code therefore shows up as a non-empty string. The stack height is compared after failures
  // too, so a chunk that raises must not leave values behind.
  std::string Run(const std::string& code) {
    const int top = lua_gettop(m_host.L());
    std::string error = m_host.Run(code);
    EXPECT_EQ(lua_gettop(m_host.L()), top);
    return error;
  }

  LuaHost m_host;
};

// Method names as Lua passes them. Tests that loop over them single out "auto" where its result
// differs from that of the others.
const char* const kMethods[] = {"auto", "grey-world", "shades-of-grey", "grey-edge", "white-patch"};

}  // namespace

TEST_F(WhiteBalanceCommands, RegistrationStoresBothCommandsAgain) {
  // Both globals are spoiled first, one with nil and one with a number, so the type check at the
  // end can pass only if registering stored the functions again.
  ASSERT_EQ(Run("GetAutoWhite, WhiteBalance = nil, 42"), "");
  const int top = lua_gettop(m_host.L());
  testing::internal::CaptureStdout();
  // The entry returns 0 results and must leave the stack as high as it found it, since it is
  // called here directly and not through Lua.
  EXPECT_EQ(register_in_engine(m_host.L()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "registered - WhiteBalance plug-in\n");
  EXPECT_EQ(lua_gettop(m_host.L()), top);
  EXPECT_EQ(Run("assert(type(GetAutoWhite) == 'function' and type(WhiteBalance) == 'function')"),
            "");
}

TEST_F(WhiteBalanceCommands, BandsPostProgressThenOneOutcome) {
  // The heights sit around the change of band size: 399 / 50 is 7 and gives one band of the whole
  // height, while 400 / 50 is 8 and gives bands of 8 rows. 1010 gives bands of 20 with a short
  // last one of 10 rows.
  for (unsigned height : {1u, 399u, 400u, 1010u}) {
    for (const char* call : {"GetAutoWhite(src)", "WhiteBalance(src, {1.5, 1, 0.5})"}) {
      SCOPED_TRACE(std::string(call) + " height " + std::to_string(height));
      ASSERT_EQ(Run("src = picture(3, " + std::to_string(height) + ", 90, 120, 60)"), "");
      // The picture is built first, so the list then holds only what the command itself posts.
      NextCall();
      ASSERT_EQ(Run(std::string("assert(") + call + ")"), "");
      const std::string name = std::string(call).substr(0, std::string(call).find('('));
      const unsigned band = height / 50 > 7 ? height / 50 : height;
      std::vector<std::string> expected;
      // Row 0 is always reported, the last band of several never. With height 400 and band 8 the
      // reported rows are 0, 8, up to 384, which is %0, %2, up to %96; the band that starts at 392
      // is followed directly by OK. Percentages are cut, not rounded: row 20 of 1010 is 1.98 and
      // reads %1.
      for (unsigned row = 0; row == 0 || height > row + band; row += band)
        expected.push_back(name + ":%" + std::to_string(static_cast<int>(row * 100.0 / height)));
      expected.push_back(name + ":OK");
      EXPECT_THAT(m_host.Posted(), ElementsAreArray(expected));
    }
  }
}

TEST_F(WhiteBalanceCommands, GetAutoWhiteReturnsGainsMethodAndConfidence) {
  // A warm grey with a patch of half its light, for the edges: every
  // classic method sees the same light. To auto one colour in two tones is
  // a toned monochrome picture, which it leaves as it is.
  ASSERT_EQ(Run("src = picture(9, 5, 200, 150, 100)\n"
                "for y = 0, 2 do for x = 0, 3 do paint(src, x, y, 147, 110, 72) end end\n"
                "before = bytes(src)\n"),
            "");
  for (const char* method : kMethods) {
    SCOPED_TRACE(method);
    const bool learned = std::string(method) == "auto";
    NextCall();
    // The light is strongest in red and weakest in blue, so the gains must rise from red to blue.
    // Counting to 5 pins the table to three gains, method and confidence. That table is then
    // passed to WhiteBalance as it is, so its extra fields must not disturb the gains. Pixel (4,
    // 2) lies just outside the darker patch, and a difference of 1 allows for rounding to 8 bits.
    EXPECT_EQ(
        Run(std::string("local t = GetAutoWhite(src, {method = '") + method +
            "'})\n"
            "assert(t.method == '" +
            method + "', t.method)\n" +
            (learned ? "assert(t[1] == 1 and t[2] == 1 and t[3] == 1)\n"
                     : "assert(t[1] < 1 and t[3] > 1 and t[1] < t[2] and t[2] < t[3])\n") +
            "assert(t.confidence >= 0 and t.confidence <= 1)\n"
            "local n = 0 for _ in pairs(t) do n = n + 1 end assert(n == 5)\n"
            "assert(bytes(src) == before)\n" +
            // Applied, the gains make the grey neutral.
            (learned ? ""
                     : "local r, g, b = pixel(WhiteBalance(src, t), 4, 2)\n"
                       "assert(math.abs(r - g) <= 1 and math.abs(g - b) <= 1, r .. ' ' .. g .. "
                       "' ' .. b)")),
        "");
  }
  // Leaving the options out and passing nil must both select auto.
  NextCall();
  EXPECT_EQ(Run("assert(GetAutoWhite(src).method == 'auto')\n"
                "assert(GetAutoWhite(src, nil).method == 'auto')"),
            "");
}

TEST_F(WhiteBalanceCommands, WhiteBalanceAppliesTheTablesToANewBitmap) {
  // Worked from the sRGB curve: 128 doubled is 176, halved 92; 255 halved
  // is 188 unless clipped samples are kept.
  struct Case {
    // Text spliced into the call right after the gains, hence the leading comma; empty means no
    // third argument.
    const char* options;
    // The first three are the expected result of a 128 grey under gains 2, 1, 0.5; clipped is the
    // blue sample of the white pixel, whose gain is 0.5. The numbers for strength 0.5 fit gains
    // raised to that power: 2 becomes about 1.414 and gives 150, whereas halfway between 1 and 2
    // would be 1.5 and give 154.
    int red, green, blue, clipped;
  } cases[] = {
      {"", 176, 128, 92, 255},
      {", {keepClipped = false}", 176, 128, 92, 188},
      {", {strength = 0.5}", 150, 128, 109, 255},
      {", {strength = 0, keepClipped = false}", 128, 128, 128, 255},
  };
  // These widths cover every padding length: rows of 12, 15, 18 and 21 bytes in strides of 12, 16,
  // 20 and 24 leave 0, 1, 2 and 3 bytes over.
  for (unsigned width : {4u, 5u, 6u, 7u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.options) + " width " + std::to_string(width));
      NextCall();
      // In the table constructors bytes() gives entry 1 and geometry() expands into the entries
      // after it, so got[2] is the width and got[4] the stride. The resolution of 300 makes a lost
      // one visible, as the default is 0. r, g, b and clipped are left global on purpose, for the
      // next chunk to read.
      ASSERT_EQ(Run("src = picture(" + std::to_string(width) +
                    ", 3, 128, 128, 128, 3, nil, 300)\n"
                    "paint(src, 1, 2, 255, 255, 255)\n"
                    "before = bytes(src)\n"
                    "out = WhiteBalance(src, {2, 1, 0.5}" +
                    c.options +
                    ")\n"
                    "assert(out ~= src and bytes(src) == before)\n"
                    "local got, was = {bytes(out), geometry(out)}, {bytes(src), geometry(src)}\n"
                    "for i = 2, 6 do assert(got[i] == was[i], i) end\n"
                    "r, g, b = pixel(out, 0, 0)\n"
                    "_, _, clipped = pixel(out, 1, 2)\n"
                    // The padding is copied as it is.
                    "local stride, w = got[4], got[2]\n"
                    "for y = 0, 2 do\n"
                    "  local row = got[1]:sub(y * stride + 1, (y + 1) * stride)\n"
                    "  assert(row:sub(3 * w + 1) == string.rep('Z', stride - 3 * w))\n"
                    "end"),
                "");
      EXPECT_EQ(Run("assert(r == " + std::to_string(c.red) +
                    " and g == " + std::to_string(c.green) + " and b == " + std::to_string(c.blue) +
                    ", r .. ' ' .. g .. ' ' .. b)\n"
                    "assert(clipped == " +
                    std::to_string(c.clipped) + ", clipped)"),
                "");
      // Three rows make a single band, so one progress string precedes the outcome.
      EXPECT_THAT(m_host.Posted(), ElementsAre("WhiteBalance:%0", "WhiteBalance:OK"));
    }
  }
}

TEST_F(WhiteBalanceCommands, StrengthZeroIsTheIdentity) {
  // The 63 pixels fill the 7 x 9 picture exactly and spread the channels over many values, with
  // red rising to 248 while green falls from 255 to 7. keepClipped is off so that a sample of 255
  // is not simply kept, and the strong gains would show at once if strength 0 did not cancel them.
  ASSERT_EQ(Run("src = picture(7, 9, 0, 0, 0)\n"
                "for i = 0, 62 do paint(src, i % 7, math.floor(i / 7), i * 4, 255 - i * 4, i) end\n"
                "out = WhiteBalance(src, {3, 0.2, 1.7}, {strength = 0, keepClipped = false})\n"
                "assert(bytes(out) == bytes(src))"),
            "");
}

TEST_F(WhiteBalanceCommands, ArgumentErrorsRaiseBeforeAnyWork) {
  struct Case {
    const char* call;
    // Matched as a part of the error text, so some rows give only the telling end. The row for 0/0
    // omits the number, because NaN may print as nan or -nan. The row with only high = 4 shows
    // that a bound left out takes its default, here low 5, before the two are compared.
    const char* message;
  } cases[] = {
      {"GetAutoWhite()", "bad argument #1 to 'GetAutoWhite' (userdata expected, got no value)"},
      {"GetAutoWhite(42)", "bad argument #1 to 'GetAutoWhite' (userdata expected, got number)"},
      {"GetAutoWhite(src, 'grey-world')",
       "bad argument #2 to 'GetAutoWhite' (table expected, got string)"},
      {"GetAutoWhite(src, {metod = 'auto'})",
       "bad argument #2 to 'GetAutoWhite' (unknown option 'metod')"},
      {"GetAutoWhite(src, {[1] = 'auto'})", "(option names are strings, got number)"},
      {"GetAutoWhite(src, {method = 'max-rgb'})",
       "(method 'max-rgb' unknown (auto, grey-world, shades-of-grey, grey-edge or white-patch))"},
      {"GetAutoWhite(src, {method = 1})", "(method: string expected, got number)"},
      {"GetAutoWhite(src, {p = 0.5})", "(p 0.5 not in 1..20)"},
      {"GetAutoWhite(src, {p = 21})", "(p 21 not in 1..20)"},
      {"GetAutoWhite(src, {p = 0/0})", "not in 1..20)"},
      {"GetAutoWhite(src, {p = '6'})", "(p: number expected, got string)"},
      {"GetAutoWhite(src, {sigma = -1})", "(sigma -1 not in 0..10)"},
      {"GetAutoWhite(src, {sigma = 10.5})", "(sigma 10.5 not in 0..10)"},
      {"GetAutoWhite(src, {percentile = 49})", "(percentile 49 not in 50..100)"},
      {"GetAutoWhite(src, {percentile = 101})", "(percentile 101 not in 50..100)"},
      {"GetAutoWhite(src, {guard = 5})", "(guard: table or boolean expected, got number)"},
      {"GetAutoWhite(src, {guard = {lo = 5}})", "(guard: unknown key 'lo')"},
      {"GetAutoWhite(src, {guard = {low = 2.5}})", "(guard.low 2.5 not an integer in -1..255)"},
      {"GetAutoWhite(src, {guard = {high = 300}})", "(guard.high 300 not an integer in 0..256)"},
      {"GetAutoWhite(src, {guard = {low = 100, high = 100}})",
       "(guard.low 100 not below guard.high 100)"},
      {"GetAutoWhite(src, {guard = {high = 4}})", "(guard.low 5 not below guard.high 4)"},
      {"WhiteBalance(src)", "bad argument #1 to 'WhiteBalance' (bitmap and gains expected)"},
      {"WhiteBalance({1, 1, 1})", "(bitmap and gains expected)"},
      {"WhiteBalance(42, {1, 1, 1})",
       "bad argument #1 to 'WhiteBalance' (userdata expected, got number)"},
      {"WhiteBalance(src, 2)", "bad argument #2 to 'WhiteBalance' (table expected, got number)"},
      {"WhiteBalance(src, {1, 1})",
       "bad argument #2 to 'WhiteBalance' (gains: three positive numbers expected, [3] is nil)"},
      {"WhiteBalance(src, {1, 0, 1})", "(gains: three positive numbers expected, [2] is 0)"},
      {"WhiteBalance(src, {1, 1, -2})", "(gains: three positive numbers expected, [3] is -2)"},
      {"WhiteBalance(src, {1, 1, 1/0})", "(gains: three positive numbers expected, [3] is inf)"},
      {"WhiteBalance(src, {'1', 1, 1})", "(gains: three positive numbers expected, [1] is string)"},
      {"WhiteBalance(src, {red = 1, green = 1, blue = 1})", "[1] is nil)"},
      {"WhiteBalance(src, {1, 1, 1}, {strength = 1.5})",
       "bad argument #3 to 'WhiteBalance' (strength 1.5 not in 0..1)"},
      {"WhiteBalance(src, {1, 1, 1}, {strength = -0.1})", "(strength -0.1 not in 0..1)"},
      {"WhiteBalance(src, {1, 1, 1}, {keepClipped = 1})",
       "(keepClipped: boolean expected, got number)"},
      {"WhiteBalance(src, {1, 1, 1}, {keepclipped = true})", "(unknown option 'keepclipped')"},
      {"WhiteBalance(src, {1, 1, 1}, 'x')",
       "bad argument #3 to 'WhiteBalance' (table expected, got string)"},
  };
  ASSERT_EQ(Run("src = picture(4, 4, 10, 20, 30)"), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    NextCall();
    EXPECT_THAT(Run(std::string("local f = ") + c.call), HasSubstr(c.message));
    // Not even a %0 or a FAIL may be posted: bad arguments raise a Lua error before the command
    // reports anything.
    EXPECT_THAT(m_host.Posted(), ElementsAre());
  }
}

// What lies on top of the stack decides the call's form. In GetAutoWhite('x', {}, src) the bitmap
// is on top, so there are no options and the table below it is ignored.
TEST_F(WhiteBalanceCommands, ArgumentsAreTakenFromTheTop) {
  // Below the ones a command uses, values are neither read nor removed.
  ASSERT_EQ(Run("src = picture(4, 4, 200, 150, 100)\n"
                "assert(GetAutoWhite(src, {method = 'grey-world'}).method == 'grey-world')\n"
                "assert(GetAutoWhite('x', {}, src).method == 'auto')\n"
                "assert(GetAutoWhite('x', src, {method = 'white-patch'}).method == 'white-patch')\n"
                "assert(WhiteBalance('x', src, {1, 1, 1}))\n"
                "assert(WhiteBalance('x', src, {1, 1, 1}, {strength = 0}))"),
            "");
}

TEST_F(WhiteBalanceCommands, WrongBitmapsFailWithTheirReason) {
  struct Case {
    // Lua expression for the bitmap. The first two have a format other than 3; the last has format
    // 3 but a stride of 10, where 4 pixels need 12 bytes.
    const char* make;
    const char* outcome;
  } cases[] = {
      {"picture(4, 4, 1, 2, 3, 0)", ":FAIL - Only RGB images supported."},
      {"picture(4, 4, 1, 2, 3, 5, 4)", ":FAIL - Only RGB images supported."},
      {"picture(4, 4, 1, 2, 3, 3, 10)", ":FAIL"},
  };
  for (const Case& c : cases) {
    for (const char* name : {"GetAutoWhite", "WhiteBalance"}) {
      SCOPED_TRACE(std::string(name) + " on " + c.make);
      NextCall();
      testing::internal::CaptureStderr();
      const std::string call = std::string(name) + (name[0] == 'G' ? "(src)" : "(src, {1, 1, 1})");
      // A bitmap that is refused raises no Lua error: the chunk succeeds and the command returns
      // no values at all, which select('#') tells apart from a returned nil.
      EXPECT_EQ(Run(std::string("src = ") + c.make + " assert(select('#', " + call + ") == 0)"),
                "");
      const std::string errors = testing::internal::GetCapturedStderr();
      EXPECT_THAT(m_host.Posted(), ElementsAre(std::string(name) + c.outcome));
      // Only the bare FAIL carries no reason in the posted string, so for that case the reason is
      // looked for on stderr.
      if (std::string(c.outcome) == ":FAIL") {
        EXPECT_THAT(errors, HasSubstr("Error:bitmap stride shorter than its row"));
      }
    }
  }
}

TEST_F(WhiteBalanceCommands, NothingToMeasureIsUnitGainsWithNoConfidence) {
  // The first two pictures have pixels, but all of them clipped or black; the last two have no
  // rows. Each must give exact unit gains and confidence 0, never a division by zero.
  for (const char* make : {"picture(6, 5, 255, 255, 255)", "picture(6, 5, 0, 0, 0)",
                           "picture(0, 0, 0, 0, 0)", "picture(5, 0, 0, 0, 0)"}) {
    for (const char* method : kMethods) {
      SCOPED_TRACE(std::string(make) + " " + method);
      NextCall();
      EXPECT_EQ(Run(std::string("local t = GetAutoWhite(") + make + ", {method = '" + method +
                    "'})\n"
                    "assert(t[1] == 1 and t[2] == 1 and t[3] == 1 and t.confidence == 0)\n"),
                "");
      // Only the last string is compared, so the test does not settle whether an empty picture
      // reports progress first.
      EXPECT_EQ(m_host.Posted().back(), "GetAutoWhite:OK");
    }
  }
  NextCall();
  // All black counts when unguarded, and still says nothing of the light.
  EXPECT_EQ(Run("local t = GetAutoWhite(picture(6, 5, 0, 0, 0), {guard = false})"
                "assert(t[1] == 1 and t.confidence == 0)\n"
                "local e = WhiteBalance(picture(0, 3, 0, 0, 0), {2, 2, 2})\n"
                "local w, h = geometry(e) assert(w == 0 and h == 3)"),
            "");
  // The WhiteBalance call gets a picture of width 0 and posts its outcome with no %0 before it,
  // yet still returns a bitmap of the same 0 x 3 size.
  EXPECT_THAT(m_host.Posted(),
              ElementsAre("GetAutoWhite:%0", "GetAutoWhite:OK", "WhiteBalance:OK"));
}

TEST_F(WhiteBalanceCommands, CancellationStopsAtTheNextBand) {
  for (const char* call : {"GetAutoWhite(src)", "WhiteBalance(src, {2, 1, 1})"}) {
    SCOPED_TRACE(call);
    const std::string name = std::string(call).substr(0, std::string(call).find('('));
    // With 400 rows a band is 8 rows, or 2 percent, so there are many points at which a request
    // can be noticed.
    ASSERT_EQ(Run("src = picture(4, 400, 10, 20, 30)"), "");
    NextCall();
    // Raised before the call, the request is found ahead of the first band: FALSE is the only
    // string, without a %0.
    kiv::RaiseCancelRequest(3);
    EXPECT_EQ(Run(std::string("assert(select('#', ") + call + ") == 0)"), "");
    EXPECT_THAT(m_host.Posted(), ElementsAre(name + ":FALSE"));
    // Were the request still pending, the second half of this loop would be cancelled at once
    // instead of after %2.
    EXPECT_EQ(kiv::ReadCancelRequest(), 0) << "the probe consumes the request";

    NextCall();
    // The replacement keeps recording and raises a request from inside the command's own progress
    // call. In the Lua pattern %% stands for a percent sign and $ for the end of the text, so :%2
    // matches but :%20 would not.
    ASSERT_EQ(Run("function CallBack(text)\n"
                  "  posted[#posted + 1] = text\n"
                  "  if text:find(':%%2$') then raise_cancel() end "
                  "end"),
              "");
    EXPECT_EQ(Run(std::string("assert(select('#', ") + call + ") == 0)"), "");
    // The request raised at %2, which is row 8, takes effect before the next band, so %4 is never
    // posted.
    EXPECT_THAT(m_host.Posted(), ElementsAre(name + ":%0", name + ":%2", name + ":FALSE"));
    // Puts back a callback that only records. The same Lua state serves the next command in the
    // loop, whose first half must not have requests raised by the callback.
    ASSERT_EQ(Run("function CallBack(text) posted[#posted + 1] = text end"), "");
  }
}
