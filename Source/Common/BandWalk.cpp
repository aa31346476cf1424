#include "BandWalk.h"

#include <cstdio>
#include <new>

#include "CommandNest.h"
#include "OutputStuff.h"
#include "ProgressClock.h"

namespace kiv {

namespace {

// Throttled progress: the percentage goes to CallBack when it changed or
// when ten seconds have passed since the last post. False when the host has
// asked the command, or any command of its nest, to stop; nothing is posted
// then. The probe consumes the request, so the nest keeps it for the others.
// `probe` is the command's own, kept across its bands. The throttle is one
// per plug-in, shared by its commands.
bool outProgress(lua_State* L, CancelProbe* probe, const char* name, int percent) {
  if (NestCanceled()) return false;
  if (probe->Canceled()) {
    CancelNest();
    return false;
  }
  static int old = -1;
  static boost::posix_time::ptime timeout = ProgressClock();
  bool post = percent != old;
  if (!post) post = (ProgressClock() - timeout).total_seconds() >= 10;
  if (post) {
    char text[kStatusBufferSize];
    std::snprintf(text, sizeof text, "%s:%%%d", name, percent);
    LuaCallBack(L, text);
    old = percent;
    timeout = ProgressClock();
  }
  return true;
}

}  // namespace

std::int32_t BandRows(unsigned int height) {
  const std::int32_t band = static_cast<std::int32_t>(height / 50.0);
  return band <= 7 ? static_cast<std::int32_t>(height) : band;
}

WalkResult WalkBandsWith(lua_State* L, const char* name, const LBitmap* handle,
                         const BitmapBuffer* source, BandFn band, void* context) {
  const unsigned int height = source->Height();
  const std::int32_t rows = BandRows(height);
  std::uint64_t row = 0;
  BandStage stage = BAND_FIRST;
  CancelProbe probe;
  for (;;) {
    const int percent = static_cast<int>((static_cast<double>(row) * 100.0) / height);
    if (!outProgress(L, &probe, name, percent)) return WALK_CANCELED;
    if (handle->m_buffer != source) {
      kivError("bitmap released during the command", nullptr);
      return WALK_FAILED;
    }
    if (!band(context, static_cast<unsigned int>(row), static_cast<unsigned int>(rows), stage)) {
      return WALK_FAILED;
    }
    row += rows;
    if (height <= row + rows) {
      const unsigned int rest = static_cast<unsigned int>(height - row);
      if (rest != 0 && !band(context, static_cast<unsigned int>(row), rest, BAND_LAST)) {
        return WALK_FAILED;
      }
      return WALK_DONE;
    }
    stage = BAND_NEXT;
  }
}

int CopyBandsWith(lua_State* L, const char* name, const LBitmap* handle, BitmapBuffer* source,
                  LBitmap* result, CopyBandFn band, void* context) {
  const unsigned int height = source->Height();
  const bool empty = height == 0 || source->Width() == 0;
  BitmapBuffer* output =
      new (std::nothrow) BitmapBuffer(source->Width(), height, source->Stride(), source->Format(),
                                      source->Resolution(), 0, nullptr, /*clear=*/empty);
  if (output == nullptr) {
    kivError("cannot allocate the output bitmap", nullptr);
    outFAIL(L, name);
    return 0;
  }

  WalkResult walk = WALK_DONE;
  if (!empty) {
    auto copy = [&](unsigned int row, unsigned int count, BandStage) {
      return band(context, output, row, count);
    };
    walk = WalkBands(L, name, handle, source, copy);
  }
  switch (walk) {
    case WALK_DONE:
      attachBitmap(result, output);
      outOK(L, name);
      return 1;
    case WALK_CANCELED: outFALSE(L, name); break;
    case WALK_FAILED: outFAIL(L, name); break;
  }
  delete output;
  return 0;
}

}  // namespace kiv
