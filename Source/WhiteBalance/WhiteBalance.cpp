// The white-balance plug-in's entry point and its two script commands,
// GetAutoWhite and WhiteBalance.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>

#include "BandWalk.h"
#include "ColorConversion.h"
#include "ColorSpace.h"
#include "CommandFrame.h"
#include "LBitmap.h"
#include "LinearCopy.h"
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

// What a command's result says of the space it worked in, worked out with
// its arguments: plain text, so that pushing it can raise while nothing is
// held.
struct SpaceChoice {
  bool given = false;       // a profile was given
  bool useProfile = false;  // and it is used (else sRGB)
  char name[200] = "sRGB";
  char note[240] = "";
};

// Whether every pixel of an RGB bitmap is grey (or there is none).
bool AllGrey(const kiv::BitmapBuffer& bitmap) {
  if (bitmap.Format() != IMAGE_FORMAT_RGB24 || Empty(bitmap) ||
      bitmap.Stride() < std::uint64_t(bitmap.Width()) * 3)
    return true;
  const unsigned char* rows = bitmap.Lock(0, bitmap.Height());
  if (rows == nullptr) return true;
  bool grey = true;
  for (unsigned y = 0; grey && y < bitmap.Height(); ++y) {
    const unsigned char* p = rows + std::size_t(y) * bitmap.Stride();
    for (unsigned x = 0; x < bitmap.Width(); ++x, p += 3)
      grey = grey && p[0] == p[1] && p[1] == p[2];
  }
  bitmap.Unlock(rows);
  return grey;
}

// The space for `profile` on `handle`'s picture: a grey profile is used on
// a grey picture only.
void ChooseSpace(const kiv::ProfileBytes& profile, const LBitmap* handle, SpaceChoice* choice) {
  if (profile.bytes == nullptr) return;
  choice->given = true;
  const std::shared_ptr<const kiv::ColorSpace> space =
      kiv::ColorSpaceOf(profile.bytes, profile.size);
  const kiv::BitmapBuffer* picture = handle != nullptr ? handle->m_buffer : nullptr;
  if (space->m_grey && picture != nullptr && !AllGrey(*picture)) {
    std::snprintf(choice->note, sizeof choice->note,
                  "profile not used: a grey profile on a colour picture");
    return;
  }
  choice->useProfile = space->m_kind != kiv::SPACE_SRGB;
  if (choice->useProfile)
    std::snprintf(choice->name, sizeof choice->name, "%s", space->m_name.c_str());
  std::snprintf(choice->note, sizeof choice->note, "%s", space->m_note.c_str());
}

std::shared_ptr<const kiv::ColorSpace> ChosenSpace(const kiv::ProfileBytes& profile,
                                                   const SpaceChoice& choice) {
  return kiv::ColorSpaceOf(choice.useProfile ? profile.bytes : nullptr, profile.size);
}

// Sets `space` and, when there is one, `note` of the table on top.
void PushSpaceFields(lua_State* L, const SpaceChoice& choice) {
  lua_pushstring(L, choice.name);  // +1
  lua_setfield(L, -2, "space");    // -1
  if (choice.note[0] != '\0') {
    lua_pushstring(L, choice.note);  // +1
    lua_setfield(L, -2, "note");     // -1
  }
}

// The rows of one band shared among the threads of a pool: each row
// converted, and its padding copied when the output has it too.
struct BandJob {
  const kiv::ColorConversion* conversion;
  const unsigned char* in;
  unsigned char* out;
  std::size_t inStride, outStride, pixels;
};

void ConvertRows(void* context, unsigned, unsigned first, unsigned count) {
  const BandJob* band = static_cast<const BandJob*>(context);
  for (unsigned y = first; y < first + count; ++y) {
    const unsigned char* from = band->in + y * band->inStride;
    unsigned char* to = band->out + y * band->outStride;
    band->conversion->Convert(from, to, band->pixels);
    if (band->outStride == band->inStride)
      std::memcpy(to + 3 * band->pixels, from + 3 * band->pixels,
                  band->inStride - 3 * band->pixels);
  }
}

// The rows of a band through `conversion`, on the threads of `pool` when
// there is one.
void ConvertBand(BandJob* band, unsigned count, kiv::RowPool* pool) {
  if (pool != nullptr) {
    pool->Run(count, ConvertRows, band);
  } else {
    ConvertRows(band, 0, 0, count);
  }
}

// One band of WhiteBalance: `count` rows from `row` on, from the source
// into the output; the padding of each row copied as it is.
bool BalanceBand(const kiv::ColorConversion& conversion, kiv::RowPool* pool,
                 kiv::BitmapBuffer* source, kiv::BitmapBuffer* output, unsigned int row,
                 unsigned int count) {
  const unsigned char* in = static_cast<const kiv::BitmapBuffer*>(source)->Lock(row, count);
  unsigned char* out = in != nullptr ? output->Lock(row, count) : nullptr;
  if (out != nullptr) {
    BandJob band = {&conversion, in, out, source->Stride(), source->Stride(), source->Width()};
    ConvertBand(&band, count, pool);
  }
  if (in != nullptr) source->Unlock(in);
  if (out != nullptr) output->Unlock(out);
  if (in == nullptr || out == nullptr) {
    kivError("cannot lock bitmap rows", nullptr);
    return false;
  }
  return true;
}

// One band of GetAutoWhite: `count` rows from `row` on, into the estimate;
// through `toSrgb` into `copy` first (on the threads of `pool`) when the
// picture has a profile.
bool EstimateBand(kiv::WhiteEstimator* estimator, const kiv::ColorConversion* toSrgb,
                  unsigned char* copy, kiv::RowPool* pool, const kiv::BitmapBuffer* source,
                  unsigned int row, unsigned int count) {
  const unsigned char* rows = source->Lock(row, count);
  if (rows == nullptr) {
    kivError("cannot lock bitmap rows", nullptr);
    return false;
  }
  if (toSrgb == nullptr) {
    estimator->AddRows(rows, count, source->Stride());
  } else {
    const std::size_t pixels = source->Width();
    BandJob band = {toSrgb, rows, copy, source->Stride(), 3 * pixels, pixels};
    ConvertBand(&band, count, pool);
    estimator->AddRows(copy, count, 3 * pixels);
  }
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

// How the estimator reads a picture in `space`: `auto` through the space's
// decode tables and matrix (its block means in the working space, the
// guard on the file's values); the other methods, which count the file's
// codes as sRGB, and every method on a LUT-based space from the picture's
// sRGB copy, band by band.
struct EstimateInput {
  bool copied = false;
  bool tables = false;
  bool matrix = false;
  kiv::DecodeTables decode = {};
  kiv::Matrix3 toWorking = {};
};

EstimateInput InputFor(const kiv::ColorSpace& space, kiv::WhiteMethod method) {
  EstimateInput input;
  if (space.m_kind == kiv::SPACE_SRGB) return input;
  if (method != kiv::WHITE_AUTO || space.m_kind == kiv::SPACE_TRANSFORM) {
    input.copied = true;
    return input;
  }
  input.tables = true;
  for (int c = 0; c < 3; ++c)
    input.decode.channel[c] = space.m_decode16[space.m_sameCurves ? 0 : c];
  input.matrix = space.m_kind == kiv::SPACE_MATRIX;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) input.toWorking.m[r][c] = space.m_toWorking[r][c];
  return input;
}

// GetAutoWhite once its arguments are read: the result waits on top.
int EstimateWhite(lua_State* L, LBitmap* handle, const kiv::WhiteOptions& options,
                  const std::shared_ptr<const kiv::ColorSpace>& space) {
  const kiv::BitmapBuffer* source = kiv::RgbSource(L, kGetAutoWhite, handle);
  if (source == nullptr || !RowsFit(L, kGetAutoWhite, *source)) return 0;
  const bool large = std::uint64_t(source->Width()) * source->Height() >= kPixelsForThreads;
  kiv::RowPool pool(large ? kiv::RowThreads() : 1);
  std::unique_ptr<kiv::WhiteEstimator> estimator(new (std::nothrow) kiv::WhiteEstimator);
  const double unit[3] = {1, 1, 1};
  kiv::ConversionOptions copyOptions;
  copyOptions.keepClipped = false;
  copyOptions.toSrgb = true;
  const kiv::ColorConversion toSrgb(space, unit, copyOptions);
  const EstimateInput input = InputFor(*space, options.method);
  const bool copied = input.copied && !Empty(*source);
  std::unique_ptr<unsigned char[]> copy(
      copied ? new (std::nothrow) unsigned char[std::size_t(3) * source->Width() *
                                                kiv::BandRows(source->Height())]
             : nullptr);
  if (estimator == nullptr || (copied && copy == nullptr) ||
      !estimator->Start(options, source->Width(), source->Height(), kRgbOffsets, &pool,
                        input.tables ? &input.decode : nullptr,
                        input.matrix ? &input.toWorking : nullptr)) {
    kivError("not enough memory for the estimate", nullptr);
    outFAIL(L, kGetAutoWhite);
    return 0;
  }
  if (!Empty(*source)) {
    auto band = [&](unsigned int row, unsigned int count, kiv::BandStage) {
      return EstimateBand(estimator.get(), copied ? &toSrgb : nullptr, copy.get(),
                          pool.Threads() > 1 ? &pool : nullptr, source, row, count);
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
// on top, or below the table that names the space when a profile was
// given. Through a matrix or lcms2, the rows of a band are shared among
// threads.
int BalanceWhite(lua_State* L, LBitmap* handle, const double gains[3],
                 const kiv::BalanceOptions& options, const SpaceChoice& choice, LBitmap* result) {
  kiv::BitmapBuffer* source = kiv::RgbSource(L, kWhiteBalance, handle);
  if (source == nullptr || !RowsFit(L, kWhiteBalance, *source)) return 0;
  kiv::ConversionOptions conversionOptions;
  conversionOptions.strength = options.strength;
  conversionOptions.keepClipped = options.keepClipped;
  conversionOptions.toSrgb = options.toSrgb;
  const kiv::ColorConversion conversion(ChosenSpace(options.profile, choice), gains,
                                        conversionOptions);
  const bool large = std::uint64_t(source->Width()) * source->Height() >= kPixelsForThreads;
  kiv::RowPool pool(!conversion.PerChannel() && large ? kiv::RowThreads() : 1);

  auto band = [&](kiv::BitmapBuffer* output, unsigned int row, unsigned int count) {
    return BalanceBand(conversion, pool.Threads() > 1 ? &pool : nullptr, source, output, row,
                       count);
  };
  const int results = kiv::CopyBands(L, kWhiteBalance, handle, source, result, band);
  return results == 1 && choice.given ? 2 : results;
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
  kiv::ProfileBytes profile;
  if (withOptions) kiv::CheckWhiteOptions(L, top, &options, &profile);
  SpaceChoice choice;
  ChooseSpace(profile, handle, &choice);

  lua_pushliteral(L, "confidence");  // +1 key, kept for FillEstimate
  lua_createtable(L, 3, 4);          // +1 result
  for (int key = 1; key <= 3; ++key) {
    lua_pushnumber(L, 1);     // +1
    lua_rawseti(L, -2, key);  // -1
  }
  lua_pushstring(L, kiv::WhiteMethodName(options.method));  // +1
  lua_setfield(L, -2, "method");                            // -1
  lua_pushvalue(L, -2);                                     // +1 key
  lua_pushnumber(L, 0);                                     // +1
  lua_rawset(L, -3);                                        // -2
  if (choice.given) PushSpaceFields(L, choice);
  return kiv::RunNested(L, kGetAutoWhite, [&] {
    return EstimateWhite(L, handle, options, ChosenSpace(profile, choice));
  });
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
  SpaceChoice choice;
  ChooseSpace(options.profile, handle, &choice);

  LBitmap* result = pushEmptyBitmap(L);  // +1 result
  if (choice.given) {
    lua_createtable(L, 0, 2);  // +1 what the space was
    PushSpaceFields(L, choice);
  }
  return kiv::RunNested(L, kWhiteBalance,
                        [&] { return BalanceWhite(L, handle, gains, options, choice, result); });
}

int register_in_engine(lua_State* L) {
  lua_pushcfunction(L, l_WhiteBalance);
  lua_setfield(L, LUA_GLOBALSINDEX, kWhiteBalance);
  lua_pushcfunction(L, l_GetAutoWhite);
  lua_setfield(L, LUA_GLOBALSINDEX, kGetAutoWhite);
  std::cout << "registered - WhiteBalance plug-in" << std::endl;
  return 0;
}
