// The plug-in's entry point and its two script commands, ColorCorrection and
// GetAutoColor.
#include <new>

#include "BandWalk.h"
#include "CommandFrame.h"
#include "ImageColor.h"
#include "LBitmap.h"
#include "OutputStuff.h"
#include "PluginEntry.h"
#include "stdafx.h"

namespace {

const char kColorCorrection[] = "ColorCorrection";
const char kGetAutoColor[] = "GetAutoColor";

// The walk's band stages are the engine's.
static_assert(int{STAGE_FIRST} == int{kiv::BAND_FIRST} && int{STAGE_NEXT} == int{kiv::BAND_NEXT} &&
                  int{STAGE_LAST} == int{kiv::BAND_LAST},
              "band stages");

// The engine steps through a band by its own row size: when that is not the
// bitmap's stride, the walk would read and write shifted rows.
bool RowsMatch(const CImageColor& engine, const kiv::BitmapBuffer& bitmap) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(bitmap.Width()) * bitmap.Bpp() / 8;
  return engine.Stride() == bitmap.Stride() && bitmap.Stride() >= pixels;
}

// What both commands check once their arguments are read: a handle of an
// RGB bitmap whose rows, unless it has none, the engine steps through as
// the bitmap lays them out. Starts `engine` on the bitmap and returns the
// bitmap, or posts "<name>:FAIL" (with a reason where there is one) and
// returns null.
kiv::BitmapBuffer* StartEngine(lua_State* L, const char* name, LBitmap* handle,
                               CImageColor* engine) {
  kiv::BitmapBuffer* source = kiv::RgbSource(L, name, handle);
  if (source == nullptr) return nullptr;
  engine->CreateUnbuffered(static_cast<ImageFormat>(handle->format()), handle->width(),
                           handle->height(), handle->padding());
  const bool empty = source->Height() == 0 || source->Width() == 0;
  if (!empty && !RowsMatch(*engine, *source)) {
    kivError("bitmap stride does not match its row size", nullptr);
    outFAIL(L, name);
    return nullptr;
  }
  return source;
}

// One band of ColorCorrection: `count` rows from `row` on, through the
// engine from the source into the output.
bool ApplyBand(CImageColor& engine, kiv::BitmapBuffer* source, kiv::BitmapBuffer* output,
               unsigned int row, unsigned int count) {
  unsigned char* in = source->Lock(row, count);
  unsigned char* out = in != nullptr ? output->Lock(row, count) : nullptr;
  const bool applied = out != nullptr && engine.Apply(count, in, out) != -1;
  if (in != nullptr) source->Unlock(static_cast<const unsigned char*>(in));
  if (out != nullptr) output->Unlock(out);
  if (in == nullptr || out == nullptr) kivError("cannot lock bitmap rows", nullptr);
  return applied;
}

// One band of GetAutoColor: `count` rows from `row` on, added to the
// engine's sums where they lie.
bool AddBand(CImageColor& engine, const kiv::BitmapBuffer* source, unsigned int row,
             unsigned int count, FilterStage stage) {
  const unsigned char* rows = source->Lock(row, count);
  if (rows == nullptr) {
    kivError("cannot lock bitmap rows", nullptr);
    return false;
  }
  const bool added = engine.SumData(count, rows, stage) != 0;
  source->Unlock(rows);
  return added;
}

// ColorCorrection once its arguments are read: the result's empty handle is
// on top, ready for the output.
int CorrectColors(lua_State* L, LBitmap* handle, const std::int32_t offsets[3], LBitmap* result) {
  CImageColor engine;
  kiv::BitmapBuffer* source = StartEngine(L, kColorCorrection, handle, &engine);
  if (source == nullptr) return 0;
  engine.SetColorValue({offsets[0], offsets[1], offsets[2]});

  auto band = [&](kiv::BitmapBuffer* output, unsigned int row, unsigned int count) {
    return ApplyBand(engine, source, output, row, count);
  };
  return kiv::CopyBands(L, kColorCorrection, handle, source, result, band);
}

// GetAutoColor once its argument is read: the empty result table is on top.
int EstimateColors(lua_State* L, LBitmap* handle) {
  CImageColor engine;
  const kiv::BitmapBuffer* source = StartEngine(L, kGetAutoColor, handle, &engine);
  if (source == nullptr) return 0;
  if (source->Height() == 0 || source->Width() == 0) {
    // No pixels, nothing to estimate from.
    outFALSE(L, kGetAutoColor);
    return 0;
  }

  auto band = [&](unsigned int row, unsigned int count, kiv::BandStage stage) {
    return AddBand(engine, source, row, count, static_cast<FilterStage>(stage));
  };
  const kiv::WalkResult walk = kiv::WalkBands(L, kGetAutoColor, handle, source, band);
  if (walk == kiv::WALK_CANCELED) {
    outFALSE(L, kGetAutoColor);
    return 0;
  }
  if (walk == kiv::WALK_FAILED) {
    outFAIL(L, kGetAutoColor);
    return 0;
  }

  tagColorInfo estimate;
  if (engine.GetSummedColor(&estimate) == 0) {
    outFALSE(L, kGetAutoColor);
    return 0;
  }
  // The table has room for the three entries: setting them cannot raise.
  const std::int32_t values[3] = {estimate.red, estimate.green, estimate.blue};
  for (int key = 1; key <= 3; ++key) {
    lua_pushnumber(L, values[key - 1]);  // +1
    lua_rawseti(L, -2, key);             // -1
  }
  outOK(L, kGetAutoColor);
  return 1;
}

}  // namespace

// Arguments are checked and the result's place is made before any C++
// object lives: Lua errors leave the call only from here, where nothing is
// held. What runs after cannot raise.
int l_ColorCorrection(lua_State* L) {
  // Offsets table on top, the bitmap handle below it.
  if (lua_gettop(L) == 0 || !lua_istable(L, -1)) {
    if (lua_gettop(L) > 0) lua_pop(L, 1);
    return kiv::RunNested(L, kColorCorrection, [L] {
      outFAIL(L, kColorCorrection);
      return 0;
    });
  }
  const int tableArg = lua_gettop(L);
  std::int32_t offsets[3];
  lua_pushnil(L);  // +1 first key
  for (std::int32_t& offset : offsets) {
    luaL_argcheck(L, lua_next(L, tableArg) != 0, tableArg, "three offsets expected");  // +1 value
    luaL_argcheck(L, lua_isnumber(L, -1), tableArg, "offsets must be numbers");
    // Numbers beyond the 32-bit range saturate instead of wrapping.
    const lua_Number value = lua_tonumber(L, -1);
    offset = value >= INT32_MAX   ? INT32_MAX
             : value <= INT32_MIN ? INT32_MIN
             : value == value     ? static_cast<std::int32_t>(value)
                                  : 0;
    lua_pop(L, 1);  // -1 value, the key stays for the next step
  }
  lua_pop(L, 2);  // -2 key and table

  LBitmap* handle = checkBitmap(L, kiv::TopArgument(L));
  // The handle stays in its slot: CallBack may collect garbage during the
  // walk, and this reference keeps the source bitmap alive until we return.
  LBitmap* result = pushEmptyBitmap(L);  // +1 result
  return kiv::RunNested(L, kColorCorrection,
                        [&] { return CorrectColors(L, handle, offsets, result); });
}

int l_GetAutoColor(lua_State* L) {
  LBitmap* handle = checkBitmap(L, kiv::TopArgument(L));
  // The handle stays in its slot for the length of the call (see above).
  lua_createtable(L, 3, 0);  // +1 result
  return kiv::RunNested(L, kGetAutoColor, [&] { return EstimateColors(L, handle); });
}

int register_in_engine(lua_State* L) {
  lua_pushcfunction(L, l_ColorCorrection);
  lua_setfield(L, LUA_GLOBALSINDEX, kColorCorrection);
  lua_pushcfunction(L, l_GetAutoColor);
  lua_setfield(L, LUA_GLOBALSINDEX, kGetAutoColor);
  std::cout << "registered - ColorCorrection plug-in" << std::endl;
  return 0;
}
