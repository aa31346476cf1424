// The white-balance plug-in's entry point and its two script commands,
// GetAutoWhite and WhiteBalance.
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>

#include "BandWalk.h"
#include "CommandFrame.h"
#include "GainTables.h"
#include "LBitmap.h"
#include "OutputStuff.h"
#include "WhiteBalanceEntry.h"
#include "WhiteBalanceOptions.h"
#include "WhiteEstimator.h"

namespace {

const char kGetAutoWhite[] = "GetAutoWhite";
const char kWhiteBalance[] = "WhiteBalance";

// Red, green and blue in a pixel of the RGB format (bytes blue, green, red).
const unsigned kRgbOffsets[3] = {2, 1, 0};

// Below this many pixels, starting threads costs more than they save.
const std::uint64_t kPixelsForThreads = std::uint64_t(1) << 20;

bool Empty(const kiv::BitmapBuffer& bitmap) { return bitmap.Width() == 0 || bitmap.Height() == 0; }

// The commands step through rows by the bitmap's stride, which must hold
// the row's pixels.
bool RowsFit(lua_State* L, const char* name, const kiv::BitmapBuffer& bitmap) {
  if (Empty(bitmap) || bitmap.Stride() >= std::uint64_t(bitmap.Width()) * 3) return true;
  kivError("bitmap stride shorter than its row", nullptr);
  outFAIL(L, name);
  return false;
}

// The tables of a pixel's three bytes (blue, green, red), from the gains of
// red, green and blue.
struct PixelTables {
  unsigned char bytes[3][256];
};

void MakePixelTables(const double gains[3], const kiv::BalanceOptions& options,
                     PixelTables* tables) {
  for (int c = 0; c < 3; ++c)
    kiv::MakeGainTable(gains[c], options.strength, options.keepClipped,
                       tables->bytes[kRgbOffsets[c]]);
}

// One band of WhiteBalance: `count` rows from `row` on, from the source
// into the output; the padding of each row copied as it is.
bool BalanceBand(const PixelTables& tables, kiv::BitmapBuffer* source, kiv::BitmapBuffer* output,
                 unsigned int row, unsigned int count) {
  const unsigned char* in = static_cast<const kiv::BitmapBuffer*>(source)->Lock(row, count);
  unsigned char* out = in != nullptr ? output->Lock(row, count) : nullptr;
  if (out != nullptr) {
    const std::size_t stride = source->Stride(), pixels = source->Width();
    const unsigned char* const byPosition[3] = {tables.bytes[0], tables.bytes[1], tables.bytes[2]};
    for (unsigned int y = 0; y < count; ++y) {
      const unsigned char* from = in + y * stride;
      unsigned char* to = out + y * stride;
      kiv::ApplyGainTables(byPosition, from, to, pixels);
      std::memcpy(to + 3 * pixels, from + 3 * pixels, stride - 3 * pixels);
    }
  }
  if (in != nullptr) source->Unlock(in);
  if (out != nullptr) output->Unlock(out);
  if (in == nullptr || out == nullptr) {
    kivError("cannot lock bitmap rows", nullptr);
    return false;
  }
  return true;
}

// One band of GetAutoWhite: `count` rows from `row` on, into the estimate.
bool EstimateBand(kiv::WhiteEstimator* estimator, const kiv::BitmapBuffer* source, unsigned int row,
                  unsigned int count) {
  const unsigned char* rows = source->Lock(row, count);
  if (rows == nullptr) {
    kivError("cannot lock bitmap rows", nullptr);
    return false;
  }
  estimator->AddRows(rows, count, source->Stride());
  source->Unlock(rows);
  return true;
}

// Where GetAutoWhite's result waits: the table on top, already holding
// every field, and the key "confidence" below it, so that filling it in
// allocates nothing and cannot raise.
void FillEstimate(lua_State* L, const kiv::WhiteResult& result) {
  for (int key = 1; key <= 3; ++key) {
    lua_pushnumber(L, result.gains[key - 1]);  // +1
    lua_rawseti(L, -2, key);                   // -1
  }
  lua_pushvalue(L, -2);                  // +1 key
  lua_pushnumber(L, result.confidence);  // +1
  lua_rawset(L, -3);                     // -2
}

// GetAutoWhite once its arguments are read: the result waits on top.
int EstimateWhite(lua_State* L, LBitmap* handle, const kiv::WhiteOptions& options) {
  const kiv::BitmapBuffer* source = kiv::RgbSource(L, kGetAutoWhite, handle);
  if (source == nullptr || !RowsFit(L, kGetAutoWhite, *source)) return 0;
  const bool large = std::uint64_t(source->Width()) * source->Height() >= kPixelsForThreads;
  kiv::RowPool pool(large ? kiv::RowThreads() : 1);
  std::unique_ptr<kiv::WhiteEstimator> estimator(new (std::nothrow) kiv::WhiteEstimator);
  if (estimator == nullptr ||
      !estimator->Start(options, source->Width(), source->Height(), kRgbOffsets, &pool)) {
    kivError("not enough memory for the estimate", nullptr);
    outFAIL(L, kGetAutoWhite);
    return 0;
  }
  if (!Empty(*source)) {
    auto band = [&](unsigned int row, unsigned int count, kiv::BandStage) {
      return EstimateBand(estimator.get(), source, row, count);
    };
    switch (kiv::WalkBands(L, kGetAutoWhite, handle, source, band)) {
      case kiv::WALK_DONE: break;
      case kiv::WALK_CANCELED: outFALSE(L, kGetAutoWhite); return 0;
      case kiv::WALK_FAILED: outFAIL(L, kGetAutoWhite); return 0;
    }
  }
  FillEstimate(L, estimator->Finish());
  outOK(L, kGetAutoWhite);
  return 1;
}

// WhiteBalance once its arguments are read: the result's empty handle is
// on top, ready for the output.
int BalanceWhite(lua_State* L, LBitmap* handle, const double gains[3],
                 const kiv::BalanceOptions& options, LBitmap* result) {
  kiv::BitmapBuffer* source = kiv::RgbSource(L, kWhiteBalance, handle);
  if (source == nullptr || !RowsFit(L, kWhiteBalance, *source)) return 0;
  PixelTables tables;
  MakePixelTables(gains, options, &tables);

  auto band = [&](kiv::BitmapBuffer* output, unsigned int row, unsigned int count) {
    return BalanceBand(tables, source, output, row, count);
  };
  return kiv::CopyBands(L, kWhiteBalance, handle, source, result, band);
}

}  // namespace

// As in the colour-correction plug-in, the arguments are taken from the top
// of the stack (the options, when given, on top) and checked, and the
// result's place is made, before any C++ object lives: Lua errors leave the
// call only from here, where nothing is held.
int l_GetAutoWhite(lua_State* L) {
  const int top = lua_gettop(L);
  // Options on top unless the top is the bitmap itself.
  const bool withOptions = top >= 2 && !lua_isuserdata(L, top);
  const int bitmapArg = withOptions ? top - 1 : kiv::TopArgument(L);
  LBitmap* handle = checkBitmap(L, bitmapArg);
  kiv::WhiteOptions options;
  if (withOptions) kiv::CheckWhiteOptions(L, top, &options);

  lua_pushliteral(L, "confidence");  // +1 key, kept for FillEstimate
  lua_createtable(L, 3, 2);          // +1 result
  for (int key = 1; key <= 3; ++key) {
    lua_pushnumber(L, 1);     // +1
    lua_rawseti(L, -2, key);  // -1
  }
  lua_pushstring(L, kiv::WhiteMethodName(options.method));  // +1
  lua_setfield(L, -2, "method");                            // -1
  lua_pushvalue(L, -2);                                     // +1 key
  lua_pushnumber(L, 0);                                     // +1
  lua_rawset(L, -3);                                        // -2
  return kiv::RunNested(L, kGetAutoWhite, [&] { return EstimateWhite(L, handle, options); });
}

int l_WhiteBalance(lua_State* L) {
  const int top = lua_gettop(L);
  // Options on top when the gains, a table, lie below them.
  const bool withOptions = top >= 3 && !lua_isuserdata(L, top - 1);
  const int gainsArg = withOptions ? top - 1 : kiv::TopArgument(L);
  luaL_argcheck(L, gainsArg >= 2, gainsArg, "bitmap and gains expected");
  LBitmap* handle = checkBitmap(L, gainsArg - 1);
  double gains[3];
  kiv::CheckGains(L, gainsArg, gains);
  kiv::BalanceOptions options;
  if (withOptions) kiv::CheckBalanceOptions(L, top, &options);

  LBitmap* result = pushEmptyBitmap(L);  // +1 result
  return kiv::RunNested(L, kWhiteBalance,
                        [&] { return BalanceWhite(L, handle, gains, options, result); });
}

int register_in_engine(lua_State* L) {
  lua_pushcfunction(L, l_WhiteBalance);
  lua_setfield(L, LUA_GLOBALSINDEX, kWhiteBalance);
  lua_pushcfunction(L, l_GetAutoWhite);
  lua_setfield(L, LUA_GLOBALSINDEX, kGetAutoWhite);
  std::cout << "registered - WhiteBalance plug-in" << std::endl;
  return 0;
}
