// ColorCorrection and GetAutoColor in a real Lua state: the band walk, the
// status strings, argument handling, cancellation and the progress throttle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/sem.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "ReferenceModel.h"
#include "TestClock.h"
#include "TestSupport.h"
#include <kiv/CancelChannel.h>

using kivtest::LogCapture;
using kivtest::LuaHost;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

namespace {

// Bytes that reach 0 and 255, so offsets saturate somewhere in every image.
unsigned char PatternByte(std::uint64_t i) { return static_cast<unsigned char>(i * 37 + i / 7); }

// make(width, height [, format [, stride [, resolution]]]): a host-made
// handle around a bitmap filled with the pattern.
int MakeBitmap(lua_State* L) {
  const unsigned width = static_cast<unsigned>(luaL_checkinteger(L, 1));
  const unsigned height = static_cast<unsigned>(luaL_checkinteger(L, 2));
  const int format = static_cast<int>(luaL_optinteger(L, 3, 3));
  // The default rounds three bytes a pixel up to a multiple of 4, whatever the format: width 5
  // gives (15 + 3) & ~3 = 16. A nil argument selects the default as well, which lets a script set
  // the resolution alone.
  const unsigned stride = static_cast<unsigned>(luaL_optinteger(L, 4, (width * 3 + 3) & ~3u));
  const int resolution = static_cast<int>(luaL_optinteger(L, 5, 0));
  kiv::BitmapBuffer* bitmap = new kiv::BitmapBuffer(
      width, height, stride, static_cast<ImageFormat>(format), resolution, 0, nullptr, true);
  unsigned char* pixels = bitmap->Lock(0, height);
  for (std::uint64_t i = 0; i < bitmap->ByteSize(); ++i) pixels[i] = PatternByte(i);
  bitmap->Unlock(pixels);
  kivtest::PushHostHandle(L, bitmap);
  return 1;
}

// Removes this process's set and makes a new one, as a host may do while a
// command runs.
int RenewCancelSet(lua_State*) {
  // IPC_RMID takes effect at once, so an id that a running command has kept is invalid from here
  // on. The claim after it then makes the new set.
  semctl(kiv::ClaimCancelSet(), 0, IPC_RMID);
  kiv::ClaimCancelSet();
  return 0;
}

// The offsets added to format-3 rows as the reference model adds them.
std::string Corrected(const std::string& source, unsigned stride, int red, int green, int blue) {
  std::string out = source;
  const int offsets[3] = {red, green, blue};
  // A stride of 0 means no rows, and the test keeps it out of the division. The call below reads
  // `source` and writes `out`, so the source stays as it was for the comparison.
  const unsigned rows = stride > 0 ? static_cast<unsigned>(source.size() / stride) : 0;
  kivref::ApplyPlain(reinterpret_cast<const unsigned char*>(source.data()),
                     reinterpret_cast<unsigned char*>(&out[0]), stride, rows, 3, offsets);
  return out;
}

// The rows locked by the bitmap at `address`, as "row+count".
std::vector<std::string> LocksOf(const std::vector<kivtest::LogRecord>& records,
                                 const std::string& address) {
  std::vector<std::string> locks;
  for (const kivtest::LogRecord& record : records) {
    std::istringstream in(record.message);
    // The first two words of a record are the bitmap's address and the call; messages of another
    // shape simply fail the comparison below.
    std::string who, what;
    in >> who >> what;
    // rfind with position 0 tests the start of the word only, so "Lock" matches and "Unlock" does
    // not.
    if (who != address || what.rfind("Lock", 0) != 0) continue;
    const std::string call = record.message.substr(record.message.find('(') + 1);
    // stoul stops at the first character that is no digit, so the comma and the closing bracket
    // need not be cut off.
    const unsigned row = std::stoul(call);
    const unsigned count = std::stoul(call.substr(call.find(',') + 1));
    locks.push_back(std::to_string(row) + "+" + std::to_string(count));
  }
  return locks;
}

// The global must hold a string, since lua_tolstring gives null for a table or nil. The length is
// passed on because pixel bytes may be 0, and the copy is made before the pop, after which Lua may
// free its own.
std::string GlobalBytes(lua_State* L, const char* global) {
  lua_getglobal(L, global);
  std::size_t size = 0;
  const char* bytes = lua_tolstring(L, -1, &size);
  std::string copy(bytes, size);
  lua_pop(L, 1);
  return copy;
}

// Writes the pointer as a stream does, because LocksOf() compares this text with the first word of
// each log record.
std::string AddressOf(lua_State* L, const char* global) {
  lua_getglobal(L, global);
  std::ostringstream text;
  text << static_cast<const void*>(kivtest::HandleBuffer(L, -1));
  lua_pop(L, 1);
  return text.str();
}

// A recording host with the plug-in registered and test helpers as globals.
class Commands : public testing::Test {
 protected:
  void SetUp() override {
    // The throttle's memory outlives a fixture, so a post of the test before could otherwise
    // swallow this test's first progress string.
    kivtest::AdvanceClock(boost::posix_time::seconds(60));
    // The request lives in a semaphore set of the process, not in the Lua state, so one left by an
    // earlier test would cancel the first command here.
    kiv::RaiseCancelRequest(0);
    lua_State* L = m_host.L();
    // Registration writes to stdout; capturing it keeps that text out of the test output.
    testing::internal::CaptureStdout();
    register_in_engine(L);
    testing::internal::GetCapturedStdout();
    lua_register(L, "make", MakeBitmap);
    kivtest::RegisterBitmapProbes(L);
    lua_register(L, "renew_cancel_set", RenewCancelSet);
  }

  // Forget the strings posted so far and let the throttle's ten seconds pass.
  void NextCall() {
    kivtest::AdvanceClock(boost::posix_time::seconds(60));
    m_host.ClearPosted();
  }

  // Returns the error text, empty on success, and checks that neither outcome leaves anything on
  // the Lua stack.
  std::string Run(const std::string& code) {
    const int top = lua_gettop(m_host.L());
    std::string error = m_host.Run(code);
    EXPECT_EQ(lua_gettop(m_host.L()), top);
    return error;
  }

  // The command `name` on the global `src`, as an expression.
  static std::string CallOnSource(const std::string& name) {
    return name == "GetAutoColor" ? "GetAutoColor(src)" : "ColorCorrection(src, {1, 2, 3})";
  }

  // Runs `code` and returns the rows it locked in the bitmap of global `src`.
  std::vector<std::string> LocksWhileRunning(const std::string& code) {
    std::vector<kivtest::LogRecord> records;
    {
      // The capture lives only for the run, so that the lookup of the address below adds no
      // records.
      LogCapture log(log4cplus::TRACE_LOG_LEVEL);
      EXPECT_EQ(Run(code), "") << code;
      records = log.Records();
    }
    // The address is looked up after the run, so the code may use `src` but must not assign
    // another bitmap to it, or the locks would be searched under the wrong address.
    return LocksOf(records, AddressOf(m_host.L(), "src"));
  }

  LuaHost m_host;
};

// `band` is the number of rows expected in each band but the last.
struct WalkCase {
  unsigned height;
  unsigned band;
};

}  // namespace

TEST_F(Commands, BandsCoverEveryRowOnceWithProgressBeforeAllButTheFinal) {
  // The listed heights below 400 are walked in one band. From 400 on the band is the height / 50
  // rounded down: 449 gives 8 and 1010 gives 20.
  const WalkCase cases[] = {{1, 1}, {7, 7}, {399, 399}, {400, 8}, {449, 8}, {1010, 20}};
  for (const WalkCase& c : cases) {
    for (const char* name : {"GetAutoColor", "ColorCorrection"}) {
      SCOPED_TRACE(std::string(name) + " height " + std::to_string(c.height));
      NextCall();
      ASSERT_EQ(Run("src = make(3, " + std::to_string(c.height) + ")"), "");
      const std::vector<std::string> locks = LocksWhileRunning("result = " + CallOnSource(name));
      std::vector<std::string> bands, progress;
      unsigned row = 0;
      // The strict comparison leaves the last band, full or not, to the lines after the loop: 400
      // rows end with 392+8, 449 with 448+1 and 1010 with 1000+10.
      for (; c.height > row + c.band; row += c.band) {
        bands.push_back(std::to_string(row) + "+" + std::to_string(c.band));
        // The percentage is cut, not rounded: row 20 of 1010 is 1.98 and posts %1. In these cases
        // a band advances more than one percent, so no percentage repeats and the throttle holds
        // none back.
        progress.push_back(std::string(name) + ":%" +
                           std::to_string(static_cast<int>(row * 100.0 / c.height)));
      }
      bands.push_back(std::to_string(row) + "+" + std::to_string(c.height - row));
      // The last band posts no progress unless it is also the first, when %0 goes out before it.
      if (row == 0) progress.push_back(std::string(name) + ":%0");
      progress.push_back(std::string(name) + ":OK");
      EXPECT_THAT(locks, ElementsAreArray(bands));
      EXPECT_THAT(m_host.Posted(), ElementsAreArray(progress));
    }
  }
}

TEST_F(Commands, ColorCorrectionAddsClampedOffsetsToANewBitmap) {
  // The numbers are the offsets expected after conversion: fractions are cut towards zero (-10.7
  // gives -10), numeric strings count as numbers, and values are limited to -100..100. The limit
  // must hold for 1e300 and 2^40 too, which do not fit an int. Entries after the third are
  // ignored.
  struct Case {
    const char* table;
    int red, green, blue;
  } cases[] = {
      {"{10, -5, 0}", 10, -5, 0},
      {"{200, -300, 5}", 100, -100, 5},
      {"{0, 0, 0}", 0, 0, 0},
      {"{1, 2, 3, 99, x = 7}", 1, 2, 3},
      {"{10.7, -10.7, '12'}", 10, -10, 12},
      {"{1e300, -1e300, 2^40}", 100, -100, 100},
  };
  // Widths whose rows end in 0, 1, 2 and 3 padding bytes.
  for (unsigned width : {4u, 5u, 6u, 7u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.table) + " width " + std::to_string(width));
      NextCall();
      // The script checks that the source is untouched and that the result is another handle with
      // the same geometry; the resolution of 300 differs from the default 0, so losing it would
      // show.
      ASSERT_EQ(Run("src = make(" + std::to_string(width) +
                    ", 9, 3, nil, 300)"
                    "before = bytes(src)"
                    "out = ColorCorrection(src, " +
                    c.table +
                    ")"
                    "assert(out ~= src and bytes(src) == before)"
                    "local w, h, s, f, r = geometry(out)"
                    "local W, H, S, F, R = geometry(src)"
                    "assert(w == W and h == H and s == S and f == F and r == R and r == 300)"),
                "");
      const std::string before = GlobalBytes(m_host.L(), "before");
      lua_getglobal(m_host.L(), "out");
      kiv::BitmapBuffer* out = kivtest::HandleBuffer(m_host.L(), -1);
      // The pointer stays valid after the pop because the global `out` still refers to the handle.
      lua_pop(m_host.L(), 1);
      const unsigned char* pixels = out->Lock(0, out->Height());
      // The whole buffer is compared, so the padding bytes must match the reference model too. The
      // string is a copy, made before the unlock.
      const std::string result(reinterpret_cast<const char*>(pixels), out->ByteSize());
      out->Unlock(pixels);
      EXPECT_EQ(result, Corrected(before, out->Stride(), c.red, c.green, c.blue));
      EXPECT_THAT(m_host.Posted(), ElementsAre("ColorCorrection:%0", "ColorCorrection:OK"));
    }
  }
}

TEST_F(Commands, ArgumentErrorsRaiseAndPostNothing) {
  // Arguments are taken from the top of the stack. In ColorCorrection({1, 2, 3}) the table is
  // therefore the offsets, and the bitmap is what has "no value". io.stdout is a userdata with
  // another metatable, which gets past the first type check and fails the second.
  struct Case {
    const char* call;
    const char* message;
  } cases[] = {
      {"ColorCorrection(make(2, 2), {1, 2})",
       "bad argument #2 to 'ColorCorrection' (three offsets expected)"},
      {"ColorCorrection(make(2, 2), {})", "three offsets expected"},
      {"ColorCorrection(make(2, 2), {1, 'x', 3})",
       "bad argument #2 to 'ColorCorrection' (offsets must be numbers)"},
      {"ColorCorrection(make(2, 2), {1, {}, 3})", "offsets must be numbers"},
      {"ColorCorrection({1, 2, 3})",
       "bad argument #1 to 'ColorCorrection' (userdata expected, got no value)"},
      {"ColorCorrection(42, {1, 2, 3})",
       "bad argument #1 to 'ColorCorrection' (userdata expected, got number)"},
      {"ColorCorrection(io.stdout, {1, 2, 3})",
       "bad argument #1 to 'ColorCorrection' (LBitmap expected, got userdata)"},
      {"GetAutoColor()", "bad argument #1 to 'GetAutoColor' (userdata expected, got no value)"},
      {"GetAutoColor(make(2, 2), 'x')",
       "bad argument #2 to 'GetAutoColor' (userdata expected, got string)"},
      {"GetAutoColor(io.stdout)", "LBitmap expected, got userdata"},
  };
  for (const Case& c : cases) {
    NextCall();
    EXPECT_THAT(Run(c.call), HasSubstr(c.message)) << c.call;
    // An argument error comes before the first post: the host sees neither %0 nor a FAIL, only the
    // raised error.
    EXPECT_THAT(m_host.Posted(), ElementsAre()) << c.call;
  }
}

TEST_F(Commands, WrongBitmapsFailWithTheirReason) {
  // These calls end with a posted FAIL and no Lua error, unlike the argument errors above. A
  // missing offsets table belongs here, whereas a table that is too short raises.
  struct Case {
    const char* script;
    const char* posted;
  } cases[] = {
      {"return ColorCorrection(make(2, 2))", "ColorCorrection:FAIL"},
      {"return ColorCorrection()", "ColorCorrection:FAIL"},
      {"return ColorCorrection(make(2, 2, 0, 8), {1, 2, 3})",
       "ColorCorrection:FAIL - Only RGB images supported."},
      {"return ColorCorrection(make(2, 2, 4), {1, 2, 3})",
       "ColorCorrection:FAIL - Only RGB images supported."},
      {"return ColorCorrection(make(8, 2, 5), {1, 2, 3})",
       "ColorCorrection:FAIL - Only RGB images supported."},
      {"return ColorCorrection(empty_handle, {1, 2, 3})",
       "ColorCorrection:FAIL - Only RGB images supported."},
      {"return GetAutoColor(make(2, 2, 9, 8))", "GetAutoColor:FAIL - Only RGB images supported."},
      {"return GetAutoColor(empty_handle)", "GetAutoColor:FAIL - Only RGB images supported."},
  };
  for (const Case& c : cases) {
    NextCall();
    // A handle with no bitmap behind it: the type check accepts it, and the format check must cope
    // with the null.
    kivtest::PushHostHandle(m_host.L(), nullptr);
    lua_setglobal(m_host.L(), "empty_handle");
    // select('#') counts the results, so 0 shows that the command returned nothing at all;
    // comparing with nil could not tell that from a returned nil.
    EXPECT_EQ(Run(std::string("assert(select('#', (function() ") + c.script + " end)()) == 0)"), "")
        << c.script;
    EXPECT_THAT(m_host.Posted(), ElementsAre(c.posted)) << c.script;
  }
}

TEST_F(Commands, ArgumentsBelowTheOnesUsedStayInPlace) {
  lua_State* L = m_host.L();
  ASSERT_EQ(Run("src = make(2, 2)"), "");
  lua_pushstring(L, "below");
  lua_getglobal(L, "src");
  lua_newtable(L);
  for (int i = 1; i <= 3; ++i) {
    lua_pushinteger(L, i);
    lua_rawseti(L, -2, i);
  }
  lua_getglobal(L, "ColorCorrection");
  // Moves the function below the three arguments pushed before it. The stack is then
  // ColorCorrection, "below", src and the table, so the unused string is the first argument.
  lua_insert(L, 1);
  ASSERT_EQ(lua_pcall(L, 3, 1, 0), 0);
  EXPECT_TRUE(lua_isuserdata(L, -1));
  lua_pop(L, 1);

  lua_getglobal(L, "GetAutoColor");
  lua_pushstring(L, "below");
  lua_getglobal(L, "src");
  ASSERT_EQ(lua_pcall(L, 2, 1, 0), 0);
  EXPECT_TRUE(lua_istable(L, -1));
  lua_pop(L, 1);
  // Each call consumed its function and all its arguments, and each result was popped, so nothing
  // may remain.
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(Commands, GetAutoColorEstimatesTheWholeImageAndFeedsColorCorrection) {
  // Rows differ in cast, so an estimate over only some bands would differ.
  ASSERT_EQ(
      Run("src = make(5, 1010)"
          "t = GetAutoColor(src)"
          "local n = 0 for k, v in pairs(t) do n = n + 1 end\n"
          "assert(n == 3 and getmetatable(t) == nil)"
          "for i = 1, 3 do assert(t[i] == math.floor(t[i]) and t[i] >= -100 and t[i] <= 100) end\n"
          "before = bytes(src)"
          "out = ColorCorrection(src, t)"
          "assert(bytes(src) == before)"),
      "");
  lua_State* L = m_host.L();
  lua_getglobal(L, "src");
  kiv::BitmapBuffer* source = kivtest::HandleBuffer(L, -1);
  lua_pop(L, 1);
  // The reference model measures all 1010 rows in one go, while the command gathers them in bands
  // of 20; both must reach the same offsets.
  const unsigned char* pixels = source->Lock(0, source->Height());
  const kivref::Estimate plain =
      kivref::EstimatePlain(pixels, source->Stride(), 3, 0, 0, source->Width(), source->Height());
  source->Unlock(pixels);
  std::ostringstream expected;
  expected << "assert(t[1] == " << plain.red << " and t[2] == " << plain.green
           << " and t[3] == " << plain.blue << ", table.concat(t, ' '))";
  // The message of the assert is the table itself, so a mismatch shows the offsets that the
  // command returned.
  EXPECT_EQ(Run(expected.str()), "");

  const std::string before = GlobalBytes(L, "before");
  lua_getglobal(L, "out");
  kiv::BitmapBuffer* out = kivtest::HandleBuffer(L, -1);
  lua_getglobal(L, "t");
  int offsets[3];
  for (int i = 0; i < 3; ++i) {
    // The table is on top at the start of each turn, and popping the value puts it back there, so
    // -1 is right every time.
    lua_rawgeti(L, -1, i + 1);
    offsets[i] = static_cast<int>(lua_tointeger(L, -1));
    lua_pop(L, 1);
  }
  // Removes `t` and the `out` handle below it; the bitmap lives on through the global.
  lua_pop(L, 2);
  const unsigned char* result = out->Lock(0, out->Height());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(result), out->ByteSize()),
            Corrected(before, out->Stride(), offsets[0], offsets[1], offsets[2]));
  out->Unlock(result);
}

TEST_F(Commands, GreyImagesNeedNoCorrection) {
  ASSERT_EQ(Run("src = make(3, 2)"), "");
  lua_getglobal(m_host.L(), "src");
  kiv::BitmapBuffer* source = kivtest::HandleBuffer(m_host.L(), -1);
  lua_pop(m_host.L(), 1);
  unsigned char* pixels = source->Lock(0, 2);
  // Three bytes share a value: the first row holds the greys 0, 40 and 80. Its stride of 12 is a
  // multiple of 3, so the second row stays in step and holds 160, 200 and 240.
  for (unsigned i = 0; i < 2 * source->Stride(); ++i)
    pixels[i] = static_cast<unsigned char>(i / 3 * 40);
  source->Unlock(pixels);
  EXPECT_EQ(Run("t = GetAutoColor(src) assert(t[1] == 0 and t[2] == 0 and t[3] == 0)"), "");
}

TEST_F(Commands, CancellationBeforeTheCallStopsAtOnce) {
  for (const char* call : {"return GetAutoColor(src)", "return ColorCorrection(src, {1, 2, 3})"}) {
    ASSERT_EQ(Run("src = make(4, 500)"), "");
    NextCall();
    // A value other than 1 serves as a request too.
    kiv::RaiseCancelRequest(5);
    const std::vector<std::string> locks =
        LocksWhileRunning(std::string("assert(select('#', (function() ") + call + " end)()) == 0)");
    const std::string name =
        std::string(call).find("Get") != std::string::npos ? "GetAutoColor" : "ColorCorrection";
    // The probe comes before the first progress string and the first lock, so FALSE is the only
    // post and no row is read.
    EXPECT_THAT(m_host.Posted(), ElementsAre(name + ":FALSE"));
    EXPECT_THAT(locks, ElementsAre());
    EXPECT_EQ(kiv::ReadCancelRequest(), 0) << "the probe consumes the request";
  }
}

// Anyone may plant a set under the key of a shared directory: a set that
// others may write, or that another user owns or made, carries no request,
// and the probe leaves it as it is.
TEST_F(Commands, CancellationFromASetNotThisUsersAloneIsIgnored) {
  const int id = kiv::ClaimCancelSet();
  ASSERT_NE(id, -1);
  struct semid_ds status;
  kiv::SemaphoreArgument argument;
  argument.buf = &status;
  ASSERT_EQ(semctl(id, 0, IPC_STAT, argument), 0);
  // Kept to put the owner and mode back after each case; the IPC_SET calls below change the set
  // itself.
  const struct semid_ds mine = status;
  const struct {
    const char* what;
    // 0602 gives write permission to others and 0620 to the group; 0600 is private, so in the
    // third case only the owner differs.
    int mode;
    uid_t owner;
  } cases[] = {{"writable by others", 0602, mine.sem_perm.uid},
               {"writable by the group", 0620, mine.sem_perm.uid},
               {"owned by another user", 0600, mine.sem_perm.uid + 1}};
  for (const auto& c : cases) {
    ASSERT_EQ(Run("src = make(4, 400)"), "");
    NextCall();
    status = mine;
    status.sem_perm.mode = c.mode;
    // Giving the set away can be undone: IPC_SET and SETVAL work for the creator of a set as well
    // as for its owner, and this process remains the creator.
    status.sem_perm.uid = c.owner;
    ASSERT_EQ(semctl(id, 0, IPC_SET, argument), 0) << c.what;
    kiv::SemaphoreArgument raise;
    raise.val = 1;
    // Planted directly by id, so a command that heeded this set would stop with FALSE.
    ASSERT_EQ(semctl(id, 0, SETVAL, raise), 0) << c.what;
    EXPECT_EQ(Run("assert(GetAutoColor(src))"), "") << c.what;
    EXPECT_EQ(m_host.Posted().back(), "GetAutoColor:OK") << c.what;
    EXPECT_EQ(semctl(id, 0, GETVAL), 1) << c.what << ": the request was consumed";
    status = mine;
    ASSERT_EQ(semctl(id, 0, IPC_SET, argument), 0) << c.what;
    // The ignored request is still in the set; left there, it would cancel the next command once
    // the owner and mode are restored.
    raise.val = 0;
    semctl(id, 0, SETVAL, raise);
  }
}

TEST_F(Commands, CancellationBetweenBandsStopsAtTheNextBand) {
  for (const char* name : {"GetAutoColor", "ColorCorrection"}) {
    NextCall();
    // In the Lua pattern %% is a literal percent sign and $ the end, so %4 matches but %40 does
    // not. Bands of 8 rows in 400 advance two percent each, so %4 belongs to the third band.
    ASSERT_EQ(Run("src = make(4, 400)"
                  "function CallBack(text)"
                  "  posted[#posted + 1] = text"
                  "  if text:find(':%%4$') then raise_cancel() end "
                  "end"),
              "");
    const std::vector<std::string> locks =
        LocksWhileRunning("assert(select('#', " + CallOnSource(name) + ") == 0)");
    EXPECT_THAT(m_host.Posted(),
                ElementsAre(std::string(name) + ":%0", std::string(name) + ":%2",
                            std::string(name) + ":%4", std::string(name) + ":FALSE"));
    // The request arrives while the third band's progress is being posted, after that band's
    // probe. Rows 16 to 23 are therefore still read, and the probe of the fourth band stops the
    // command.
    EXPECT_THAT(locks, ElementsAre("0+8", "8+8", "16+8"));
    EXPECT_EQ(kiv::ReadCancelRequest(), 0);
    // The next command must run with a CallBack that raises nothing.
    ASSERT_EQ(Run("function CallBack(text) posted[#posted + 1] = text end"), "");
  }
}

// A command keeps the set it found for all its bands; when the host removes
// it and makes a new one between two bands, the next band reads the new one:
// a request waiting there stops the command, and no request lets it go on.
TEST_F(Commands, CancellationFromASetMadeAgainBetweenBandsIsSeenAtTheNextBand) {
  // `callBack` is the Lua code run while %2 is posted, that is between the probe and the lock of
  // the second band.
  const struct {
    const char* what;
    const char* callBack;
    bool stops;
  } cases[] = {
      {"raised in the new set", "renew_cancel_set() raise_cancel()", true},
      {"no request in the new set", "renew_cancel_set()", false},
  };
  for (const auto& c : cases) {
    for (const char* name : {"GetAutoColor", "ColorCorrection"}) {
      SCOPED_TRACE(std::string(name) + ", " + c.what);
      NextCall();
      ASSERT_EQ(Run(std::string("src = make(4, 400)"
                                "function CallBack(text)"
                                "  posted[#posted + 1] = text"
                                "  if text:find(':%%2$') then ") +
                    c.callBack +
                    " end "
                    "end"),
                "");
      const std::vector<std::string> locks = LocksWhileRunning("result = " + CallOnSource(name));
      if (c.stops) {
        EXPECT_THAT(m_host.Posted(),
                    ElementsAre(std::string(name) + ":%0", std::string(name) + ":%2",
                                std::string(name) + ":FALSE"));
        // The second band is past its probe when the set is replaced, so it is still read; the
        // third band finds the request.
        EXPECT_THAT(locks, ElementsAre("0+8", "8+8"));
      } else {
        EXPECT_EQ(m_host.Posted().back(), std::string(name) + ":OK");
        // 400 rows in bands of 8: the lost set cut nothing short.
        EXPECT_EQ(locks.size(), 50u);
      }
      EXPECT_EQ(kiv::ReadCancelRequest(), 0);
    }
  }
  ASSERT_EQ(Run("function CallBack(text) posted[#posted + 1] = text end"), "");
}

TEST_F(Commands, ProgressIsThrottledAcrossCommands) {
  using boost::posix_time::microseconds;
  using boost::posix_time::seconds;
  ASSERT_EQ(Run("src = make(2, 2)"), "");
  // `wait` is added to the clock before the call. Since the last progress post, 3 s and 9.999999 s
  // stay silent, and one microsecond more makes 10 s and posts. From that post -100 + 109 = 9 s is
  // silent and one second more posts again. The outcome string goes out at every step.
  struct Step {
    boost::posix_time::time_duration wait;
    const char* call;
    std::vector<std::string> posted;
  } steps[] = {
      {seconds(0), "GetAutoColor(src)", {"GetAutoColor:%0", "GetAutoColor:OK"}},
      // The same percentage in the next command within ten seconds: no post.
      {seconds(3), "ColorCorrection(src, {1, 2, 3})", {"ColorCorrection:OK"}},
      {seconds(6) + microseconds(999999), "GetAutoColor(src)", {"GetAutoColor:OK"}},
      {microseconds(1),
       "ColorCorrection(src, {1, 2, 3})",
       {"ColorCorrection:%0", "ColorCorrection:OK"}},
      // A clock set back does not post until it passes the last post again.
      {seconds(-100), "GetAutoColor(src)", {"GetAutoColor:OK"}},
      {seconds(109), "GetAutoColor(src)", {"GetAutoColor:OK"}},
      {seconds(1), "GetAutoColor(src)", {"GetAutoColor:%0", "GetAutoColor:OK"}},
  };
  for (const Step& step : steps) {
    kivtest::AdvanceClock(step.wait);
    m_host.ClearPosted();
    ASSERT_EQ(Run(step.call), "");
    EXPECT_THAT(m_host.Posted(), ElementsAreArray(step.posted)) << step.call;
  }
  // Within the ten seconds only changed percentages post: 0 is skipped, the
  // 48 others of a 400-row walk go out.
  m_host.ClearPosted();
  ASSERT_EQ(Run("GetAutoColor(make(2, 400))"), "");
  const std::vector<std::string> posted = m_host.Posted();
  // 50 bands give %0 to %96 in steps of two, 49 strings, as the last band posts none. Without %0
  // there are 48, and the OK makes 49, which puts %96 at index 47.
  ASSERT_EQ(posted.size(), 49u);
  EXPECT_EQ(posted.front(), "GetAutoColor:%2");
  EXPECT_EQ(posted[47], "GetAutoColor:%96");
}

TEST_F(Commands, SourceStaysAliveWhenCallBackCollectsGarbage) {
  // No variable holds these bitmaps, and every post runs a full collection. The command itself has
  // to keep its source reachable while it walks the 51 bands.
  ASSERT_EQ(Run("function CallBack(text) posted[#posted + 1] = text collectgarbage() end\n"
                "out = ColorCorrection(make(5, 1010), {5, 5, 5})"
                "t = GetAutoColor(make(5, 1010))"
                "assert(out and t)"),
            "");
  EXPECT_EQ(m_host.Posted().back(), "GetAutoColor:OK");
}

TEST_F(Commands, RowsThatDoNotMatchTheStrideFailUntouched) {
  // Width 4 in a stride of 13, and a stride shorter than the row's pixels.
  for (const char* make : {"make(4, 3, 3, 13)", "make(4, 3, 3, 4)"}) {
    for (const char* name : {"GetAutoColor", "ColorCorrection"}) {
      NextCall();
      // A row of width 4 is 12 bytes, already a multiple of 4, so neither a longer nor a shorter
      // stride fits it.
      ASSERT_EQ(Run(std::string("src = ") + make), "");
      testing::internal::CaptureStderr();
      const std::vector<std::string> locks =
          LocksWhileRunning("assert(select('#', " + CallOnSource(name) + ") == 0)");
      // The reason goes to stderr; the host gets a bare FAIL.
      EXPECT_EQ(testing::internal::GetCapturedStderr(),
                "Error:bitmap stride does not match its row size\n");
      EXPECT_THAT(m_host.Posted(), ElementsAre(std::string(name) + ":FAIL")) << make;
      // The check comes before the first lock, and before %0 as well.
      EXPECT_THAT(locks, ElementsAre()) << make;
    }
  }
}

TEST_F(Commands, RowsThatCannotBeLockedFail) {
  lua_State* L = m_host.L();
  for (const char* name : {"GetAutoColor", "ColorCorrection"}) {
    NextCall();
    ASSERT_EQ(Run("src = make(4, 3)"), "");
    lua_getglobal(L, "src");
    kiv::BitmapBuffer* source = kivtest::HandleBuffer(L, -1);
    lua_pop(L, 1);
    // A bitmap takes one lock at a time, so holding one here makes the command's first lock fail.
    unsigned char* held = source->Lock(0, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Run("assert(select('#', " + CallOnSource(name) + ") == 0)"), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error:cannot lock bitmap rows\n");
    // %0 is there because progress is posted before the rows are locked.
    EXPECT_THAT(m_host.Posted(),
                ElementsAre(std::string(name) + ":%0", std::string(name) + ":FAIL"));
    source->Unlock(held);
    // Only the test's own lock may have been open, so after its unlock none is left over from the
    // failed command.
    EXPECT_FALSE(source->IsLocked());
  }
}

TEST_F(Commands, EmptyBitmaps) {
  // No pixels, no rows with a width, and rows without a width.
  for (const char* make : {"make(0, 0)", "make(5, 0)", "make(0, 5, 3, 4)"}) {
    NextCall();
    // An empty source still gives an empty bitmap of the same geometry, whereas the estimate has
    // nothing to measure and returns no value.
    ASSERT_EQ(Run(std::string("src = ") + make +
                  " out = ColorCorrection(src, {1, 2, 3})"
                  "local w, h, s, f, r = geometry(out)"
                  "local W, H, S, F, R = geometry(src)"
                  "assert(w == W and h == H and s == S and f == F and r == R)"
                  "assert(select('#', GetAutoColor(src)) == 0)"),
              "")
        << make;
    // GetAutoColor ends with the same FALSE as a cancelled command, and neither command posts %0.
    EXPECT_THAT(m_host.Posted(), ElementsAre("ColorCorrection:OK", "GetAutoColor:FALSE")) << make;
  }
}

// A userdata without room for a record that a script gave the handles'
// metatable is no handle.
TEST_F(Commands, AForeignUserdataWithTheHandleMetatableFails) {
  // newproxy(false) makes a userdata of size 0 without a metatable. debug.setmetatable then gives
  // it the handles' own, so a check of the metatable alone would accept it and read past its end.
  ASSERT_EQ(Run("fake = newproxy(false)\n"
                "debug.setmetatable(fake, debug.getregistry().LBitmap)"),
            "");
  for (const char* call :
       {"GetAutoColor(fake)", "ColorCorrection(fake, {1, 2, 3})", "ColorCorrection(fake, {})"}) {
    NextCall();
    testing::internal::CaptureStderr();
    const std::string error = Run(std::string("assert(select('#', ") + call + ") == 0)");
    // Fetched before the branch, because the capture must be ended for the raising call too, or
    // the next turn could not start its own.
    const std::string errors = testing::internal::GetCapturedStderr();
    // The offsets are checked before the handle is opened, so a table that is too short raises
    // even with a false handle.
    if (std::string(call) == "ColorCorrection(fake, {})") {
      EXPECT_THAT(error, HasSubstr("three offsets expected"));
      continue;
    }
    EXPECT_EQ(error, "") << call;
    EXPECT_EQ(errors, "Error:##err_argumrnt_not_LBitmap##\n") << call;
    EXPECT_EQ(m_host.Posted().size(), 1u) << call;
    EXPECT_THAT(m_host.Posted().back(), testing::EndsWith(":FAIL")) << call;
  }
}

// A CallBack may release the source through __gc: the command fails at the
// next band without touching the bitmap.
TEST_F(Commands, ASourceReleasedByCallBackFailsBeforeItIsTouchedAgain) {
  for (const char* name : {"GetAutoColor", "ColorCorrection"}) {
    // Clearing the posted strings also matters to the script below, which releases the bitmap only
    // when the list has exactly one entry.
    NextCall();
    // __gc is called by hand during the %0 post. The variable `src` still refers to the handle, so
    // keeping the userdata reachable does not protect the command; it has to look at the bitmap
    // again after a post.
    ASSERT_EQ(Run("src = make(4, 400)\n"
                  "function CallBack(text)\n"
                  "  posted[#posted + 1] = text\n"
                  "  if #posted == 1 then debug.getregistry().LBitmap.__gc(src) end\n"
                  "end"),
              "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(Run("assert(select('#', " + CallOnSource(name) + ") == 0)"), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error:bitmap released during the command\n");
    EXPECT_THAT(m_host.Posted(),
                ElementsAre(std::string(name) + ":%0", std::string(name) + ":FAIL"));
  }
}

// A CallBack that runs the command again at every post: eight commands
// nest, the ninth is refused with a reason, and one called while that
// refusal is posted raises.
TEST_F(Commands, CommandsNestToAFixedDepth) {
  // `depth` counts CallBacks inside one another: eight for the commands that run and a ninth for
  // the post of the refusal. The call made in that ninth one raises, so pcall collects one error
  // for each refusal.
  ASSERT_EQ(Run("src = make(2, 2)\n"
                "depth, deepest, errors = 0, 0, {}\n"
                "function CallBack(text)\n"
                "  posted[#posted + 1] = text\n"
                "  depth = depth + 1\n"
                "  if depth > deepest then deepest = depth end\n"
                "  local ok, message = pcall(GetAutoColor, src)\n"
                "  if not ok then errors[#errors + 1] = message end\n"
                "  depth = depth - 1\n"
                "end\n"
                "t = GetAutoColor(src)\n"
                "assert(type(t) == 'table' and deepest == 9 and #errors == 9)\n"
                "for _, message in ipairs(errors) do\n"
                "  assert(message:find('commands nested too deeply', 1, true), message)\n"
                "end"),
            "");
  // Each of the eight levels posts its progress (the throttle learns of a
  // post when it returns) and its outcome, each post starting a new nest
  // below; every nest ends in a refusal at the ninth level.
  const std::vector<std::string> posted = m_host.Posted();
  const auto count = [&posted](const std::string& text) {
    return std::count(posted.begin(), posted.end(), text);
  };
  EXPECT_EQ(posted.size(), 53u);
  EXPECT_EQ(count("GetAutoColor:%0"), 8);
  // Level k adds its own OK and one for each running level in the nest that its outcome post
  // starts, 9 - k together: 8 + 7 + ... + 1 = 36.
  EXPECT_EQ(count("GetAutoColor:OK"), 36);
  // One refusal ends the first descent, and one ends the nest below each of the eight outcome
  // posts that follow it.
  EXPECT_EQ(count("GetAutoColor:FAIL - commands nested too deeply"), 9);

  // The count is back at the start: a plain call runs.
  NextCall();
  // Refused and raising commands must have given their level back too, or this call would be
  // refused.
  ASSERT_EQ(Run("function CallBack(text) posted[#posted + 1] = text end\n"
                "assert(GetAutoColor(src))"),
            "");
  EXPECT_THAT(m_host.Posted(), ElementsAre("GetAutoColor:%0", "GetAutoColor:OK"));
}

// The probe consumes the request; the nest keeps it, so a cancellation that
// an inner command sees stops the commands waiting for it too.
TEST_F(Commands, ACancellationStopsTheWholeNest) {
  NextCall();
  // The inner command runs inside the outer one's %0 post and raises the request at its own second
  // band. `result` and `t` stay nil because a cancelled command returns no value.
  ASSERT_EQ(
      Run("src, inner = make(2, 400), make(2, 400)\n"
          "function CallBack(text)\n"
          "  posted[#posted + 1] = text\n"
          "  if text == 'GetAutoColor:%0' then result = ColorCorrection(inner, {1, 2, 3}) end\n"
          "  if text == 'ColorCorrection:%2' then raise_cancel() end\n"
          "end\n"
          "t = GetAutoColor(src)\n"
          "assert(t == nil and result == nil)"),
      "");
  // The inner probe takes the request out of the set, so the outer command finds none there; its
  // FALSE comes from what the nest remembers.
  EXPECT_THAT(m_host.Posted(),
              ElementsAre("GetAutoColor:%0", "ColorCorrection:%0", "ColorCorrection:%2",
                          "ColorCorrection:FALSE", "GetAutoColor:FALSE"));
  EXPECT_EQ(kiv::ReadCancelRequest(), 0);

  // Once the nest has ended, commands run again.
  NextCall();
  // The remembered cancellation must end with the outermost command, or this one would stop as
  // well.
  ASSERT_EQ(Run("function CallBack(text) posted[#posted + 1] = text end\n"
                "assert(GetAutoColor(make(2, 2)))"),
            "");
  EXPECT_THAT(m_host.Posted(), ElementsAre("GetAutoColor:%0", "GetAutoColor:OK"));
}

namespace {

// Lets `left` more blocks be allocated or grown while armed, then refuses
// every further one; shrinking and freeing always work, as Lua requires.
struct AllocationBudget {
  // Off while the host is set up, so that only the blocks of the tested call are counted.
  bool armed = false;
  long left = 0;
  // Tells the test whether the limit was reached, which ends its loop.
  bool refused = false;
};

// The allocator Lua calls for everything: a new size of 0 means free, and a null block with a size
// means a new one, which realloc handles.
void* BudgetedAllocation(void* data, void* block, std::size_t oldSize, std::size_t newSize) {
  AllocationBudget* budget = static_cast<AllocationBudget*>(data);
  if (newSize == 0) {
    std::free(block);
    return nullptr;
  }
  // A new block has an old size of 0 and so counts like a growing one. With `left` at 2 two
  // requests pass and the third is refused, as are those after it, since `left` stays at 0.
  if (budget->armed && newSize > oldSize) {
    if (budget->left == 0) {
      budget->refused = true;
      return nullptr;
    }
    --budget->left;
  }
  return std::realloc(block, newSize);
}

}  // namespace

// Memory that runs out anywhere in a call (posting, making the result)
// raises at most "not enough memory" out of the call: the Lua lock is free,
// nothing leaks (as the sanitizer build checks) and the next call runs.
TEST(CommandsWithoutMemory, LeaveNoLockNoLeakAndNoCountBehind) {
  for (const char* call : {"GetAutoColor(src)", "ColorCorrection(src, {1, 2, 3})"}) {
    // Each turn allows one block more in a fresh host, so the refusal moves through the call one
    // allocation at a time, from the first to the last.
    for (long allowed = 0;; ++allowed) {
      SCOPED_TRACE(std::string(call) + " with " + std::to_string(allowed) + " allocations");
      // Declared before the host so that it outlives it: closing the Lua state still frees blocks
      // through this budget.
      AllocationBudget budget;
      LuaHost host(BudgetedAllocation, &budget);
      lua_State* L = host.L();
      testing::internal::CaptureStdout();
      register_in_engine(L);
      testing::internal::GetCapturedStdout();
      lua_register(L, "make", MakeBitmap);
      ASSERT_EQ(host.Run("src = make(3, 400)"), "");
      // Compiled before the budget is armed, so the loader's allocations are not among those
      // refused.
      ASSERT_EQ(luaL_loadstring(L, (std::string("return select('#', ") + call + ")").c_str()), 0);
      kivtest::AdvanceClock(boost::posix_time::seconds(60));
      budget.armed = true;
      budget.left = allowed;
      const int status = lua_pcall(L, 0, 1, 0);
      // Disarmed at once, because the checks below use the same Lua state and must not run out of
      // memory themselves.
      budget.armed = false;
      ASSERT_TRUE(kivtest::LuaLockIsFree());
      // A refused block need not end in an error, so none is demanded; an error that does come
      // must be the one about memory.
      if (status != 0) {
        EXPECT_THAT(lua_tostring(L, -1), HasSubstr("not enough memory"));
      }
      // There is one value in either case, the count of results or the error message.
      lua_pop(L, 1);
      EXPECT_EQ(lua_gettop(L), 0);
      std::vector<std::string> posted = host.Posted();
      // Strings without ":%" are outcomes. There may be none, if memory ran out before the post,
      // but never two, such as an OK followed by a FAIL.
      EXPECT_LE(std::count_if(
                    posted.begin(), posted.end(),
                    [](const std::string& text) { return text.find(":%") == std::string::npos; }),
                1);
      host.ClearPosted();
      // The same state runs the command again without a limit. A lock still held or a nest level
      // not given back by the failed call would show here.
      EXPECT_EQ(host.Run(std::string("assert(") + call + ")"), "");
      EXPECT_EQ(host.Posted().back(),
                std::string(call).substr(0, std::string(call).find('(')) + ":OK");
      // No refusal means that the call had all the blocks it asked for, so a larger allowance
      // would only repeat this turn.
      if (!budget.refused) break;
    }
  }
}
