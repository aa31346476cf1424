// The plug-in's entry point and its two script commands, ColorCorrection and
// GetAutoColor, with the progress reporter they share.
#include <cstdio>
#include <new>

#include "CommandNest.h"
#include "ImageColor.h"
#include "LBitmap.h"
#include "OutputStuff.h"
#include "PluginEntry.h"
#include "ProgressClock.h"
#include "stdafx.h"

namespace {

const char kColorCorrection[] = "ColorCorrection";
const char kGetAutoColor[] = "GetAutoColor";
const char kOnlyRgb[] = "Only RGB images supported.";
const char kNestedTooDeeply[] = "commands nested too deeply";
const int kRgbFormat = 3;

enum WalkResult { WALK_DONE, WALK_CANCELED, WALK_FAILED };

// Rows per band: images under 400 rows go in one band, taller ones in
// bands of floor(height / 50) rows, so a walk makes at most 57 steps.
std::int32_t BandRows(unsigned int height) {
  const std::int32_t band = static_cast<std::int32_t>(height / 50.0);
  return band <= 7 ? static_cast<std::int32_t>(height) : band;
}

// The stack position of the argument on top, so that error messages name it
// by its number; on an empty stack the check then finds "no value".
int TopArgument(lua_State* L) { return lua_gettop(L) > 0 ? lua_gettop(L) : 1; }

// The engine steps through a band by its own row size: when that is not the
// bitmap's stride, the walk would read and write shifted rows.
bool RowsMatch(const CImageColor& engine, const kiv::BitmapBuffer& bitmap) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(bitmap.Width()) * bitmap.Bpp() / 8;
  return engine.Stride() == bitmap.Stride() && bitmap.Stride() >= pixels;
}

// Throttled progress: the percentage goes to CallBack when it changed or
// when ten seconds have passed since the last post. False when the host has
// asked the command, or any command of its nest, to stop; nothing is posted
// then. The probe consumes the request, so the nest keeps it for the others.
// `probe` is the command's own, kept across its bands.
bool outProgress(lua_State* L, kiv::CancelProbe* probe, const char* name, int percent) {
  if (kiv::NestCanceled()) return false;
  if (probe->Canceled()) {
    kiv::CancelNest();
    return false;
  }
  static int old = -1;
  static boost::posix_time::ptime timeout = kiv::ProgressClock();
  bool post = percent != old;
  if (!post) post = (kiv::ProgressClock() - timeout).total_seconds() >= 10;
  if (post) {
    char text[kiv::kStatusBufferSize];
    std::snprintf(text, sizeof text, "%s:%%%d", name, percent);
    LuaCallBack(L, text);
    old = percent;
    timeout = kiv::ProgressClock();
  }
  return true;
}

// Walks the rows of the handle's `source` in bands, asking for progress and
// cancellation before every band but the final one. `band(row, count,
// stage)` does the work of one band and returns false on failure. CallBack
// may release the bitmap through the handle's __gc: then the walk fails
// before it touches the bitmap again.
template <typename BandFn>
WalkResult WalkBands(lua_State* L, const char* name, const LBitmap* handle,
                     const kiv::BitmapBuffer* source, BandFn band) {
  const unsigned int height = source->Height();
  const std::int32_t rows = BandRows(height);
  std::uint64_t row = 0;
  FilterStage stage = STAGE_FIRST;
  kiv::CancelProbe probe;
  for (;;) {
    const int percent = static_cast<int>((static_cast<double>(row) * 100.0) / height);
    if (!outProgress(L, &probe, name, percent)) return WALK_CANCELED;
    if (handle->m_buffer != source) {
      kivError("bitmap released during the command", nullptr);
      return WALK_FAILED;
    }
    if (!band(static_cast<unsigned int>(row), static_cast<unsigned int>(rows), stage)) {
      return WALK_FAILED;
    }
    row += rows;
    if (height <= row + rows) {
      const unsigned int rest = static_cast<unsigned int>(height - row);
      if (rest != 0 && !band(static_cast<unsigned int>(row), rest, STAGE_LAST)) return WALK_FAILED;
      return WALK_DONE;
    }
    stage = STAGE_NEXT;
  }
}

// What both commands check once their arguments are read: a handle of an
// RGB bitmap whose rows, unless it has none, the engine steps through as
// the bitmap lays them out. Starts `engine` on the bitmap and returns the
// bitmap, or posts "<name>:FAIL" (with a reason where there is one) and
// returns null.
kiv::BitmapBuffer* StartEngine(lua_State* L, const char* name, LBitmap* handle,
                               CImageColor* engine) {
  if (handle == nullptr) {
    outFAIL(L, name);
    return nullptr;
  }
  if (handle->format() != kRgbFormat) {
    outFAIL(L, name, kOnlyRgb);
    return nullptr;
  }
  kiv::BitmapBuffer* source = handle->GetBitmapBuffer();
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

// Runs `command`, which posts the outcome and returns the results, as one
// more level of the nest on this thread. Too deep a call posts
// "<name>:FAIL" with the reason instead; a call made while that is being
// posted raises the Lua error, since posting again would nest without end.
// Only the caller raises, once the level is left.
template <typename CommandFn>
int RunNested(lua_State* L, const char* name, CommandFn command) {
  const int depth = kiv::EnterCommand();
  int results = -1;
  if (depth == kiv::kMaxCommandDepth + 1) {
    outFAIL(L, name, kNestedTooDeeply);
    results = 0;
  } else if (depth <= kiv::kMaxCommandDepth) {
    results = command();
  }
  kiv::LeaveCommand();
  if (results < 0) return luaL_error(L, "%s: %s", name, kNestedTooDeeply);
  return results;
}

// ColorCorrection once its arguments are read: the result's empty handle is
// on top, ready for the output.
int CorrectColors(lua_State* L, LBitmap* handle, const std::int32_t offsets[3], LBitmap* result) {
  CImageColor engine;
  kiv::BitmapBuffer* source = StartEngine(L, kColorCorrection, handle, &engine);
  if (source == nullptr) return 0;
  engine.SetColorValue({offsets[0], offsets[1], offsets[2]});

  const unsigned int height = source->Height();
  const bool empty = height == 0 || source->Width() == 0;
  kiv::BitmapBuffer* output = new (std::nothrow)
      kiv::BitmapBuffer(source->Width(), height, source->Stride(), source->Format(),
                        source->Resolution(), 0, nullptr, /*clear=*/empty);
  if (output == nullptr) {
    kivError("cannot allocate the output bitmap", nullptr);
    outFAIL(L, kColorCorrection);
    return 0;
  }

  WalkResult walk = WALK_DONE;
  if (!empty) {
    walk = WalkBands(L, kColorCorrection, handle, source,
                     [&](unsigned int row, unsigned int count, FilterStage) {
                       return ApplyBand(engine, source, output, row, count);
                     });
  }
  switch (walk) {
    case WALK_DONE:
      attachBitmap(result, output);
      outOK(L, kColorCorrection);
      return 1;
    case WALK_CANCELED: outFALSE(L, kColorCorrection); break;
    case WALK_FAILED: outFAIL(L, kColorCorrection); break;
  }
  delete output;
  return 0;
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

  const WalkResult walk = WalkBands(L, kGetAutoColor, handle, source,
                                    [&](unsigned int row, unsigned int count, FilterStage stage) {
                                      return AddBand(engine, source, row, count, stage);
                                    });
  if (walk == WALK_CANCELED) {
    outFALSE(L, kGetAutoColor);
    return 0;
  }
  if (walk == WALK_FAILED) {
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
    return RunNested(L, kColorCorrection, [L] {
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

  LBitmap* handle = checkBitmap(L, TopArgument(L));
  // The handle stays in its slot: CallBack may collect garbage during the
  // walk, and this reference keeps the source bitmap alive until we return.
  LBitmap* result = pushEmptyBitmap(L);  // +1 result
  return RunNested(L, kColorCorrection, [&] { return CorrectColors(L, handle, offsets, result); });
}

int l_GetAutoColor(lua_State* L) {
  LBitmap* handle = checkBitmap(L, TopArgument(L));
  // The handle stays in its slot for the length of the call (see above).
  lua_createtable(L, 3, 0);  // +1 result
  return RunNested(L, kGetAutoColor, [&] { return EstimateColors(L, handle); });
}

int register_in_engine(lua_State* L) {
  lua_pushcfunction(L, l_ColorCorrection);
  lua_setfield(L, LUA_GLOBALSINDEX, kColorCorrection);
  lua_pushcfunction(L, l_GetAutoColor);
  lua_setfield(L, LUA_GLOBALSINDEX, kGetAutoColor);
  std::cout << "registered - ColorCorrection plug-in" << std::endl;
  return 0;
}
