// Decodes its input into script calls of GetAutoWhite and WhiteBalance on
// bitmaps of fuzzed geometry, with fuzzed options, gains and argument
// lists, cancellations, allocations that fail, and a CallBack that errs,
// yields, collects garbage or cancels, and checks what must hold after every
// call: a Lua argument error exactly when an argument is wrong, else one
// outcome string; the source unchanged; the estimate the same as the
// estimator's over all rows at once, whatever the bands; the balanced copy
// equal to the source through the tables of its gains; no rows left locked,
// the Lua lock free and the stack as it was. An input that starts with
// "ICC:" and a 4-byte big-endian length carries an ICC profile first (the
// seeds hold real ones), which the calls may pass as `profile`: the results
// are then those of its colour space over the whole picture, and say which
// space was used.
#include <fuzzer/FuzzedDataProvider.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <lua.hpp>
#include <map>
#include <string>
#include <vector>

#include "ColorConversion.h"
#include "ColorSpace.h"
#include "FuzzSupport.h"
#include "GainTables.h"
#include "WhiteBalanceEntry.h"
#include "WhiteBalanceOptions.h"
#include "WhiteEstimator.h"
#include <kiv/BitmapBuffer.h>
#include <kiv/BitmapHandle.h>
#include <kiv/CancelChannel.h>
#include <kiv/CommonLogger.h>
#include <kiv/LuaLock.h>

namespace {

using kivfuzz::BudgetedAllocation;
using kivfuzz::Check;
using kivfuzz::CheckLuaLockIsFree;
using kivfuzz::Fail;
using kivfuzz::g_budget;

// What CallBack does at each post, and what it was given.
struct RunState {
  // Each text CallBack was given, in order, progress posts included; RunCall sorts those out by
  // their ":%".
  std::vector<std::string> posted;
  // What CallBack does at each post, by the numbers in kCallBack. RunCall draws eight from 0 to 9;
  // 0 and 6 to 9 match no branch there, so about half the posts simply return.
  std::vector<unsigned char> actions;
  // The next entry of actions to use. Once they are used up, Record answers 0 and CallBack does
  // nothing more.
  std::size_t nextAction = 0;
  // Set when action 5 raised the cancel request during the call, which makes ":FALSE" an allowed
  // outcome.
  bool cancelRaised = false;
};
// Points at RunCall's local state only while its lua_pcall runs. Record and RaiseCancel use it
// without a test, so CallBack must not run outside that call.
RunState* g_run = nullptr;

// The input's profile, when it has one.
struct Profile {
  bool given = false;
  std::string bytes;
};
const Profile* g_profile = nullptr;

// Stores the text before handing out the action, so a post counts even when CallBack then raises
// an error or yields.
int Record(lua_State* L) {
  g_run->posted.push_back(luaL_checkstring(L, 1));
  int action = 0;
  if (g_run->nextAction < g_run->actions.size()) action = g_run->actions[g_run->nextAction++];
  lua_pushinteger(L, action);
  return 1;
}

int RaiseCancel(lua_State*) {
  kiv::RaiseCancelRequest(1);
  g_run->cancelRaised = true;
  return 0;
}

// The two C functions come in as the chunk's arguments and stay upvalues of CallBack, so CallBack
// is the only global this adds. Action 4 returns a function instead of acting, for a caller that
// goes on to run what CallBack returns.
const char kCallBack[] =
    "local record, raise = ...\n"
    "function CallBack(text)\n"
    "  local action = record(text)\n"
    "  if action == 1 then error('callback failed')\n"
    "  elseif action == 2 then collectgarbage()\n"
    "  elseif action == 3 then coroutine.yield(text)\n"
    "  elseif action == 4 then return function() coroutine.yield(); error('late') end\n"
    "  elseif action == 5 then raise()\n"
    "  end\n"
    "end\n";

// The state allocates through BudgetedAllocation, which lets RunCall make allocations fail. The
// handle metatable is registered here, before RunInput or PushSlot makes a handle.
lua_State* NewState() {
  lua_State* L = lua_newstate(BudgetedAllocation, nullptr);
  luaL_openlibs(L);
  kiv::NewHandleMetatable(L, kiv::CollectHandle);
  lua_pop(L, 1);
  if (luaL_loadstring(L, kCallBack) != 0) Fail("the CallBack chunk does not load");
  lua_pushcfunction(L, Record);
  lua_pushcfunction(L, RaiseCancel);
  if (lua_pcall(L, 2, 0, 0) != 0) Fail("the CallBack chunk does not run");
  register_in_engine(L);
  return L;
}

// The caller owns the bitmap until RunInput attaches it to a handle.
kiv::BitmapBuffer* NewBitmap(FuzzedDataProvider& in) {
  const kivfuzz::Geometry g = kivfuzz::ReadGeometry(in, 10, 70, 240);
  const int format = g.format;
  const unsigned width = g.width, height = g.height, stride = g.stride;
  kiv::BitmapBuffer* bitmap =
      new kiv::BitmapBuffer(width, height, stride, static_cast<ImageFormat>(format),
                            in.ConsumeIntegral<int>(), 0, nullptr, false);
  unsigned char* pixels = bitmap->Lock(0, height);
  Check(pixels != nullptr, "a new bitmap locks");
  // The low bit is forced on because xorshift never leaves a state of zero: every pixel would come
  // out the same.
  std::uint32_t state = in.ConsumeIntegral<std::uint32_t>() | 1u;
  // Photo-like values, or ones piled at the guard's edges and the extremes.
  const int spread = in.ConsumeIntegralInRange(0, 2);
  for (std::uint64_t i = 0; i < bitmap->ByteSize(); ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // The top three bits, 0 to 7, index the eight edges, which lie around the default guard limits
    // 5 and 250. The last spread adds the top four bits, 0 to 15, to 100, which gives a nearly
    // flat picture of 100 to 115.
    const unsigned char edges[] = {0, 4, 5, 6, 249, 250, 251, 255};
    pixels[i] = spread == 0   ? static_cast<unsigned char>(state >> 24)
                : spread == 1 ? edges[state >> 29]
                              : static_cast<unsigned char>(100 + (state >> 28));
  }
  bitmap->Unlock(pixels);
  return bitmap;
}

// An options value: a number (whole or not, in range or out, special), a
// string, a boolean, a table or nil.
void PushOptionValue(FuzzedDataProvider& in, lua_State* L) {
  // Six of the ten choices give a plain number, -3 to 300 or a quarter of that. The string "6"
  // would convert to a number, so it shows whether a command takes strings where it wants numbers.
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0: lua_pushstring(L, "6"); break;
    case 1: lua_pushboolean(L, in.ConsumeBool()); break;
    case 2: lua_newtable(L); break;
    case 3: {
      const double specials[] = {HUGE_VAL, -HUGE_VAL, std::nan(""), 0.5, -1, 1e300};
      lua_pushnumber(L, specials[in.ConsumeIntegralInRange(0, 5)]);
      break;
    }
    default:
      lua_pushnumber(L, in.ConsumeIntegralInRange(-3, 300) / (in.ConsumeBool() ? 1.0 : 4.0));
      break;
  }
}

const char* const kMethods[] = {"auto", "grey-world", "shades-of-grey", "grey-edge", "white-patch"};

// Whether a number lies in [low, high] (and is whole, when asked).
bool InRange(lua_State* L, int index, double low, double high, bool whole) {
  // lua_type and not lua_isnumber, which would also accept the string "6".
  if (lua_type(L, index) != LUA_TNUMBER) return false;
  const double value = lua_tonumber(L, index);
  // NaN fails both comparisons and so is never in range; the infinities fall outside the finite
  // bounds used here.
  return value >= low && value <= high && (!whole || value == std::floor(value));
}

// Pushes GetAutoWhite's options table (or nil) and says whether the
// command must take it, filling `options` with what it asks for (a
// profile, when it passes one, is read back from the table).
bool PushWhiteOptions(FuzzedDataProvider& in, lua_State* L, kiv::WhiteOptions* options) {
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    lua_pushnil(L);
    return true;
  }
  lua_newtable(L);
  // A key set again replaces what it held: each key's last value counts.
  std::map<std::string, bool> fine;
  bool valid = true;
  const int keys = in.ConsumeIntegralInRange(0, 4);
  for (int k = 0; k < keys; ++k) {
    const int key = in.ConsumeIntegralInRange(0, 6);
    valid = true;
    if (key == 0) {
      const int m = in.ConsumeIntegralInRange(0, 5);
      lua_pushstring(L, m < 5 ? kMethods[m] : "max-rgb");
      if (m < 5) kiv::FindWhiteMethod(kMethods[m], &options->method);
      fine["method"] = m < 5;
      lua_setfield(L, -2, "method");
    } else if (key <= 3) {
      const char* names[] = {"p", "sigma", "percentile"};
      const double lows[] = {1, 0, 50}, highs[] = {20, 10, 100};
      PushOptionValue(in, L);
      const bool ok = InRange(L, -1, lows[key - 1], highs[key - 1], false);
      if (ok) {
        double* fields[] = {&options->p, &options->sigma, &options->percentile};
        *fields[key - 1] = lua_tonumber(L, -1);
      }
      fine[names[key - 1]] = ok;
      lua_setfield(L, -2, names[key - 1]);
    } else if (key == 4 && g_profile->given && in.ConsumeBool()) {
      // The input's profile, or a value that is no string.
      const bool bytes = in.ConsumeIntegralInRange(0, 3) != 0;
      if (bytes) {
        lua_pushlstring(L, g_profile->bytes.data(), g_profile->bytes.size());
      } else {
        PushOptionValue(in, L);
      }
      fine["profile"] = lua_type(L, -1) == LUA_TSTRING;
      lua_setfield(L, -2, "profile");
    } else if (key == 4) {
      if (in.ConsumeBool()) {
        const bool on = in.ConsumeBool();
        lua_pushboolean(L, on);
        options->guard = {on, 5, 250};
      } else {
        lua_newtable(L);
        kiv::PixelGuard guard = {true, 5, 250};
        if (in.ConsumeBool()) {
          PushOptionValue(in, L);
          const bool ok = InRange(L, -1, -1, 255, true);
          valid = valid && ok;
          if (ok) guard.low = static_cast<int>(lua_tonumber(L, -1));
          lua_setfield(L, -2, "low");
        }
        if (in.ConsumeBool()) {
          PushOptionValue(in, L);
          const bool ok = InRange(L, -1, 0, 256, true);
          valid = valid && ok;
          if (ok) guard.high = static_cast<int>(lua_tonumber(L, -1));
          lua_setfield(L, -2, "high");
        }
        valid = valid && guard.low < guard.high;
        options->guard = guard;
      }
      fine["guard"] = valid;
      lua_setfield(L, -2, "guard");
    } else {
      // An option nobody knows, by name or by kind of key.
      PushOptionValue(in, L);
      if (key == 5) {
        lua_setfield(L, -2, "metod");
      } else {
        lua_rawseti(L, -2, 1);
      }
      fine["unknown"] = false;
    }
  }
  valid = true;
  for (const auto& entry : fine) valid = valid && entry.second;
  return valid;
}

// Pushes WhiteBalance's gains table and says whether it holds three
// positive finite numbers at 1, 2 and 3.
bool PushGains(FuzzedDataProvider& in, lua_State* L, double gains[3]) {
  lua_newtable(L);
  bool valid = true;
  // Seven values of eight give exactly three gains; the eighth gives 0 to 4, so that short and
  // overlong tables occur too.
  const int count = in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegralInRange(0, 4) : 3;
  for (int i = 0; i < count; ++i) {
    if (in.ConsumeIntegralInRange(0, 9) == 0) {
      PushOptionValue(in, L);
    } else {
      // Powers of two in steps of an eighth, from 1/32 to 32; a draw of 8 gives a gain of 2.
      lua_pushnumber(L, std::exp2(in.ConsumeIntegralInRange(-40, 40) / 8.0));
    }
    // Entries after the third are not read.
    valid = valid && (i >= 3 || (lua_type(L, -1) == LUA_TNUMBER && lua_tonumber(L, -1) > 0 &&
                                 std::isfinite(lua_tonumber(L, -1))));
    if (i < 3) gains[i] = lua_tonumber(L, -1);
    lua_rawseti(L, -2, i + 1);
  }
  // A named field beside the gains must not matter: the table GetAutoWhite returns carries one,
  // and it has to be usable as gains.
  if (in.ConsumeBool()) {
    lua_pushstring(L, "grey-world");
    lua_setfield(L, -2, "method");
  }
  return valid && count >= 3;
}

// Pushes WhiteBalance's options table (or nil) and says whether the
// command must take it.
bool PushBalanceOptions(FuzzedDataProvider& in, lua_State* L, kiv::BalanceOptions* options) {
  if (in.ConsumeIntegralInRange(0, 3) == 0) {
    lua_pushnil(L);
    return true;
  }
  lua_newtable(L);
  std::map<std::string, bool> fine;
  const int keys = in.ConsumeIntegralInRange(0, 3);
  for (int k = 0; k < keys; ++k) {
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0:
        if (in.ConsumeBool()) {
          lua_pushnumber(L, in.ConsumeIntegralInRange(0, 8) / 8.0);
        } else {
          PushOptionValue(in, L);
        }
        fine["strength"] = InRange(L, -1, 0, 1, false);
        if (lua_type(L, -1) == LUA_TNUMBER) options->strength = lua_tonumber(L, -1);
        lua_setfield(L, -2, "strength");
        break;
      case 1:
      case 2:
        if (in.ConsumeBool()) {
          lua_pushboolean(L, in.ConsumeBool());
        } else {
          PushOptionValue(in, L);
        }
        fine["keepClipped"] = lua_isboolean(L, -1);
        options->keepClipped = lua_toboolean(L, -1) != 0;
        lua_setfield(L, -2, "keepClipped");
        break;
      case 3:
        if (in.ConsumeBool()) {
          lua_pushboolean(L, in.ConsumeBool());
        } else {
          PushOptionValue(in, L);
        }
        fine["toSrgb"] = lua_isboolean(L, -1);
        options->toSrgb = lua_toboolean(L, -1) != 0;
        lua_setfield(L, -2, "toSrgb");
        break;
      case 4:
        if (g_profile->given && in.ConsumeIntegralInRange(0, 3) != 0) {
          lua_pushlstring(L, g_profile->bytes.data(), g_profile->bytes.size());
        } else {
          PushOptionValue(in, L);
        }
        fine["profile"] = lua_type(L, -1) == LUA_TSTRING;
        lua_setfield(L, -2, "profile");
        break;
      default:
        lua_pushboolean(L, 1);
        lua_setfield(L, -2, "keepclipped");
        fine["keepclipped"] = false;
        break;
    }
  }
  bool valid = true;
  for (const auto& entry : fine) valid = valid && entry.second;
  return valid;
}

// RunCall casts 1 to 5 to this type, so SLOT_BITMAP must stay 0 and a new kind needs a wider draw
// there.
enum SlotKind { SLOT_BITMAP, SLOT_NO_BUFFER, SLOT_NUMBER, SLOT_NIL, SLOT_TEXT, SLOT_NOTHING };

// SLOT_NOTHING pushes nothing, so the arguments that follow move down one place. SLOT_NO_BUFFER is
// a genuine handle with a null buffer.
void PushSlot(lua_State* L, SlotKind kind, int source) {
  switch (kind) {
    case SLOT_BITMAP: lua_pushvalue(L, source); break;
    case SLOT_NO_BUFFER: kiv::AttachBuffer(kiv::PushEmptyHandle(L), nullptr); break;
    case SLOT_NUMBER: lua_pushnumber(L, 7); break;
    case SLOT_NIL: lua_pushnil(L); break;
    case SLOT_TEXT: lua_pushstring(L, "bitmap.png"); break;
    case SLOT_NOTHING: break;
  }
}

// Whole rows with their padding, or an empty string when the rows cannot be locked.
std::string Bytes(const kiv::BitmapBuffer& bitmap) {
  const unsigned char* rows = bitmap.Lock(0, bitmap.Height());
  if (rows == nullptr) return std::string();
  const std::string bytes(reinterpret_cast<const char*>(rows), bitmap.ByteSize());
  bitmap.Unlock(rows);
  return bytes;
}

// The space the commands must use for `profile` (null: none) on `source`:
// a grey profile on a grey picture only.
std::shared_ptr<const kiv::ColorSpace> SpaceFor(const std::string* profile,
                                                const kiv::BitmapBuffer& source) {
  if (profile == nullptr) return kiv::ColorSpaceOf(nullptr, 0);
  std::shared_ptr<const kiv::ColorSpace> space =
      kiv::ColorSpaceOf(profile->data(), profile->size());
  if (!space->m_grey) return space;
  const std::string bytes = Bytes(source);
  for (unsigned y = 0; y < source.Height(); ++y)
    for (unsigned x = 0; x < source.Width(); ++x) {
      const char* p = &bytes[y * source.Stride() + 3 * x];
      if (p[0] != p[1] || p[1] != p[2]) return kiv::ColorSpaceOf(nullptr, 0);
    }
  return space;
}

// The source through the tables of `gains`, as a plain loop, pixels
// converted and padding copied; with a profile, through the conversion of
// its space over whole rows.
std::string Balanced(const kiv::BitmapBuffer& source, const double gains[3],
                     const kiv::BalanceOptions& options, const std::string* profile) {
  std::string bytes = Bytes(source);
  const std::shared_ptr<const kiv::ColorSpace> space = SpaceFor(profile, source);
  if (space->m_kind != kiv::SPACE_SRGB) {
    kiv::ConversionOptions conversion;
    conversion.strength = options.strength;
    conversion.keepClipped = options.keepClipped;
    conversion.toSrgb = options.toSrgb;
    const kiv::ColorConversion convert(space, gains, conversion);
    for (unsigned y = 0; y < source.Height(); ++y) {
      unsigned char* row = reinterpret_cast<unsigned char*>(&bytes[y * source.Stride()]);
      convert.Convert(row, row, source.Width());
    }
    return bytes;
  }
  unsigned char tables[3][256];
  for (int c = 0; c < 3; ++c)
    kiv::MakeGainTable(gains[c], options.strength, options.keepClipped, tables[2 - c]);
  for (unsigned y = 0; y < source.Height(); ++y)
    for (unsigned i = 0; i < 3 * source.Width(); ++i) {
      unsigned char& byte = reinterpret_cast<unsigned char&>(bytes[y * source.Stride() + i]);
      byte = tables[i % 3][byte];
    }
  return bytes;
}

// The estimate of the whole source at once; with a profile, `auto` through
// its space's decode tables and matrix, the other methods (and every method
// on a LUT-based space) on the whole source converted to sRGB.
kiv::WhiteResult Estimated(const kiv::BitmapBuffer& source, const kiv::WhiteOptions& options,
                           const std::string* profile) {
  const std::shared_ptr<const kiv::ColorSpace> space = SpaceFor(profile, source);
  const bool tables = space->m_kind == kiv::SPACE_CURVES || space->m_kind == kiv::SPACE_MATRIX;
  const bool throughTables = tables && options.method == kiv::WHITE_AUTO;
  kiv::DecodeTables decode = {};
  kiv::Matrix3 toWorking = {};
  for (int c = 0; c < 3; ++c) decode.channel[c] = space->m_decode16[c];
  // Three tables even when they are equal, which the command passes as one
  // for the estimate's faster path: the two must count the same.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) toWorking.m[r][c] = space->m_toWorking[r][c];
  kiv::WhiteEstimator estimator;
  const unsigned offsets[3] = {2, 1, 0};
  Check(estimator.Start(options, source.Width(), source.Height(), offsets, nullptr,
                        throughTables ? &decode : nullptr,
                        throughTables && space->m_kind == kiv::SPACE_MATRIX ? &toWorking : nullptr),
        "the estimator starts");
  std::string bytes = Bytes(source);
  if (space->m_kind != kiv::SPACE_SRGB && !throughTables) {
    const double unit[3] = {1, 1, 1};
    kiv::ConversionOptions conversion;
    conversion.keepClipped = false;
    conversion.toSrgb = true;
    const kiv::ColorConversion convert(space, unit, conversion);
    for (unsigned y = 0; y < source.Height(); ++y) {
      unsigned char* row = reinterpret_cast<unsigned char*>(&bytes[y * source.Stride()]);
      convert.Convert(row, row, source.Width());
    }
  }
  if (source.Width() != 0 && source.Height() != 0)
    estimator.AddRows(reinterpret_cast<const unsigned char*>(bytes.data()), source.Height(),
                      source.Stride());
  return estimator.Finish();
}

// What a result must say of the space for `profile` on `source`: its
// name, or sRGB and why not.
void CheckSpaceSaid(lua_State* L, int index, const std::string& profile,
                    const kiv::BitmapBuffer& source, const char* name) {
  const std::shared_ptr<const kiv::ColorSpace> space = SpaceFor(&profile, source);
  const std::shared_ptr<const kiv::ColorSpace> read =
      kiv::ColorSpaceOf(profile.data(), profile.size());
  lua_getfield(L, index, "space");
  const char* said = lua_tostring(L, -1);
  Check(said != nullptr && space->m_name == said, std::string(name) + " names another space");
  lua_getfield(L, index, "note");
  const char* note = lua_tostring(L, -1);
  if (space->m_kind != kiv::SPACE_SRGB) {
    Check(note == nullptr, std::string(name) + " has a note on a profile it used");
  } else {
    Check(note != nullptr && std::strncmp(note, "profile not used: ", 18) == 0 &&
              (read->m_note.empty() || read->m_note == note),
          std::string(name) + " gives no reason for not using the profile");
  }
  lua_pop(L, 2);
}

void RunCall(lua_State* L, FuzzedDataProvider& in, kiv::BitmapBuffer* bitmap, int source) {
  const bool balance = in.ConsumeBool();
  const char* name = balance ? "WhiteBalance" : "GetAutoWhite";
  const int choice = in.ConsumeIntegralInRange(0, 15);
  const SlotKind bitmapSlot = choice < 11 ? SLOT_BITMAP : static_cast<SlotKind>(choice - 10);
  const int top = lua_gettop(L);
  const int junk = in.ConsumeIntegralInRange(0, 2);
  for (int i = 0; i < junk; ++i) lua_pushinteger(L, i);

  lua_getglobal(L, name);  // +1
  const int function = lua_gettop(L);
  PushSlot(L, bitmapSlot, source);
  bool valid = bitmapSlot == SLOT_BITMAP || bitmapSlot == SLOT_NO_BUFFER;
  kiv::WhiteOptions whiteOptions;
  kiv::BalanceOptions balanceOptions;
  double gains[3] = {1, 1, 1};
  bool withOptions = false;
  if (balance) {
    valid = PushGains(in, L, gains) && valid;
    withOptions = in.ConsumeBool();
    if (withOptions) valid = PushBalanceOptions(in, L, &balanceOptions) && valid;
  } else {
    withOptions = in.ConsumeBool();
    if (withOptions) valid = PushWhiteOptions(in, L, &whiteOptions) && valid;
  }
  // Half the calls of an input with a profile pass it, when the options name
  // no profile of their own (which may be wrong).
  if (g_profile->given && withOptions && lua_istable(L, -1) && in.ConsumeBool()) {
    lua_getfield(L, -1, "profile");
    const bool named = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (!named) {
      lua_pushlstring(L, g_profile->bytes.data(), g_profile->bytes.size());
      lua_setfield(L, -2, "profile");
    }
  }
  // The profile the options pass, whatever it holds.
  std::string profileBytes;
  bool withProfile = false;
  if (withOptions && lua_istable(L, -1)) {
    lua_getfield(L, -1, "profile");
    if (lua_type(L, -1) == LUA_TSTRING) {
      profileBytes.assign(lua_tostring(L, -1), lua_objlen(L, -1));
      withProfile = true;
    }
    lua_pop(L, 1);
  }
  const std::string* profile = withProfile ? &profileBytes : nullptr;
  // No bitmap at all: the arguments are one fewer, and wrong.
  if (bitmapSlot == SLOT_NOTHING) valid = false;
  const int arguments = lua_gettop(L) - function;

  const int cancel = in.ConsumeIntegralInRange(0, 11);
  kiv::RaiseCancelRequest(cancel < 10 ? 0 : 1);
  const long allocations =
      in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegralInRange<long>(0, 300) : -1;
  RunState run;
  for (int i = 0; i < 8; ++i) run.actions.push_back(in.ConsumeIntegralInRange<unsigned char>(0, 9));
  g_run = &run;
  const std::string before = Bytes(*bitmap);
  // Earlier calls' garbage is finalised while memory is there: Lua 5.1 drops
  // a finalizer whose own call finds no memory, and its bitmap would leak.
  if (allocations >= 0) lua_gc(L, LUA_GCCOLLECT, 0);
  g_budget = {allocations >= 0, allocations, false};
  const int status = lua_pcall(L, arguments, 2, 0);  // -1 - arguments, +2 (+1 on error)
  // The first result on top, the second (what WhiteBalance says of the
  // space) below it.
  if (status == 0) lua_insert(L, -2);
  const int second = lua_gettop(L) - 1;
  g_budget.armed = false;
  g_run = nullptr;
  kiv::RaiseCancelRequest(0);

  Check(Bytes(*bitmap) == before, std::string(name) + " changed its source");
  Check(!bitmap->IsLocked(), std::string(name) + " left its source locked");
  CheckLuaLockIsFree();
  std::vector<std::string> outcomes;
  for (const std::string& text : run.posted)
    if (text.find(":%") == std::string::npos) outcomes.push_back(text);

  if (!valid) {
    Check(status != 0, std::string(name) + " took a wrong argument");
    Check(run.posted.empty(), std::string(name) + " posted after an argument error");
  } else if (g_budget.refused) {
    // Out of memory: at most a Lua error, posts lost at worst.
    Check(outcomes.size() <= 1, std::string(name) + " posted more than one outcome");
  } else {
    Check(status == 0, std::string(name) + " raised on good arguments");
    Check(outcomes.size() == 1, std::string(name) + " did not post exactly one outcome");
    const std::string outcome = outcomes[0].substr(std::strlen(name));
    const bool rgb = bitmapSlot == SLOT_BITMAP && bitmap->Format() == IMAGE_FORMAT_RGB24;
    const bool empty = bitmap->Width() == 0 || bitmap->Height() == 0;
    const bool fits = empty || bitmap->Stride() >= 3ull * bitmap->Width();
    if (!rgb) {
      Check(outcome == ":FAIL - Only RGB images supported." || bitmapSlot != SLOT_BITMAP,
            std::string(name) + " took a bitmap of another format");
      Check(outcome.rfind(":FAIL", 0) == 0, std::string(name) + " took no RGB bitmap");
    } else if (!fits) {
      Check(outcome == ":FAIL", std::string(name) + " took rows longer than the stride");
    } else if (outcome == ":FALSE") {
      Check(cancel >= 10 || run.cancelRaised, std::string(name) + " stopped uncancelled");
      Check(lua_isnil(L, -1), std::string(name) + " returned a result when cancelled");
    } else {
      Check(outcome == ":OK", std::string(name) + " failed: " + outcome);
      if (balance) {
        const kiv::BitmapBuffer* out =
            lua_isuserdata(L, -1) ? static_cast<kiv::BitmapHandle*>(lua_touserdata(L, -1))->m_buffer
                                  : nullptr;
        Check(out != nullptr && out != bitmap, "WhiteBalance returned no new bitmap");
        Check(out->Width() == bitmap->Width() && out->Height() == bitmap->Height() &&
                  out->Stride() == bitmap->Stride() && out->Format() == bitmap->Format() &&
                  out->Resolution() == bitmap->Resolution(),
              "WhiteBalance changed the geometry");
        Check(!out->IsLocked(), "WhiteBalance left its result locked");
        Check(empty || Bytes(*out) == Balanced(*bitmap, gains, balanceOptions, profile),
              "WhiteBalance differs from its tables");
        if (withProfile) {
          Check(lua_istable(L, second), "WhiteBalance does not say which space it used");
          CheckSpaceSaid(L, second, profileBytes, *bitmap, "WhiteBalance");
        } else {
          Check(lua_isnil(L, second), "WhiteBalance gave a second result without a profile");
        }
      } else {
        Check(lua_istable(L, -1), "GetAutoWhite returned no table");
        const kiv::WhiteResult expected = Estimated(*bitmap, whiteOptions, profile);
        if (withProfile) CheckSpaceSaid(L, lua_gettop(L), profileBytes, *bitmap, "GetAutoWhite");
        for (int c = 0; c < 3; ++c) {
          lua_rawgeti(L, -1, c + 1);
          Check(lua_tonumber(L, -1) == expected.gains[c] && expected.gains[c] > 0,
                "GetAutoWhite's gains differ from the estimate of the whole picture");
          lua_pop(L, 1);
        }
        lua_getfield(L, -1, "confidence");
        Check(lua_tonumber(L, -1) == expected.confidence && expected.confidence >= 0 &&
                  expected.confidence <= 1,
              "GetAutoWhite's confidence differs from the estimate of the whole picture");
        lua_pop(L, 1);
        lua_getfield(L, -1, "method");
        const char* method = lua_tostring(L, -1);
        Check(method != nullptr &&
                  std::strcmp(method, kiv::WhiteMethodName(whiteOptions.method)) == 0,
              "GetAutoWhite names another method");
        lua_pop(L, 1);
      }
    }
  }
  lua_settop(L, top);
}

void RunInput(const std::uint8_t* data, std::size_t size) {
  Profile profile;
  if (size >= 8 && std::memcmp(data, "ICC:", 4) == 0) {
    const std::size_t length = std::size_t(data[4]) << 24 | std::size_t(data[5]) << 16 |
                               std::size_t(data[6]) << 8 | data[7];
    if (length <= size - 8) {
      profile.given = true;
      profile.bytes.assign(reinterpret_cast<const char*>(data + 8), length);
      data += 8 + length;
      size -= 8 + length;
    }
  }
  g_profile = &profile;
  FuzzedDataProvider in(data, size);
  lua_State* L = NewState();
  kiv::BitmapBuffer* bitmap = NewBitmap(in);
  kiv::AttachBuffer(kiv::PushEmptyHandle(L), bitmap);  // +1, the state owns it
  const int source = lua_gettop(L);
  const int calls = in.ConsumeIntegralInRange(1, 4);
  for (int i = 0; i < calls && in.remaining_bytes() > 0; ++i) {
    RunCall(L, in, bitmap, source);
    Check(lua_gettop(L) == source, "the stack changed");
  }
  lua_close(L);
  g_profile = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Error reports and the registration line would flood the fuzzer's
  // output; the sanitizers and the checks above write to the descriptor.
  std::cout.setstate(std::ios::badbit);
  std::cerr.setstate(std::ios::badbit);
  // With no appender at all, log4cplus would complain about the missing one.
  log4cplus::Logger::getRoot().addAppender(
      log4cplus::SharedAppenderPtr(new log4cplus::NullAppender));
  // Done once for the process, before the first input raises or lowers a cancel request, and
  // undone at exit.
  kiv::ClaimCancelSet();
  std::atexit(kiv::RemoveOwnCancelSets);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RunInput(data, size);
  return 0;
}
