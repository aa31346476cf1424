// The walk of a command over the rows of a bitmap in bands, with a progress
// post and a cancellation probe before every band but the final one: one
// walk for the commands of every plug-in of the project.
#ifndef KIV_BANDWALK_H
#define KIV_BANDWALK_H

#include <cstdint>
#include <lua.hpp>

#include "LBitmap.h"
#include <kiv/BitmapBuffer.h>

namespace kiv {

enum WalkResult { WALK_DONE, WALK_CANCELED, WALK_FAILED };

// Where a band stands in its walk.
enum BandStage { BAND_FIRST = 0, BAND_NEXT = 1, BAND_LAST = 2 };

// Rows per band: images under 400 rows go in one band, taller ones in
// bands of floor(height / 50) rows, so a walk makes at most 57 steps.
std::int32_t BandRows(unsigned int height);

// Does the work of one band: `count` rows from `row` on. False on failure.
typedef bool (*BandFn)(void* context, unsigned int row, unsigned int count, BandStage stage);

// Walks the rows of the handle's `source` in bands, asking for progress and
// cancellation ("<name>:%<percent>") before every band but the final one.
// CallBack may release the bitmap through the handle's __gc: then the walk
// fails before it touches the bitmap again. Posts no outcome.
WalkResult WalkBandsWith(lua_State* L, const char* name, const LBitmap* handle,
                         const BitmapBuffer* source, BandFn band, void* context);

// The same with any callable band(row, count, stage).
template <typename Band>
WalkResult WalkBands(lua_State* L, const char* name, const LBitmap* handle,
                     const BitmapBuffer* source, Band& band) {
  return WalkBandsWith(
      L, name, handle, source,
      [](void* context, unsigned int row, unsigned int count, BandStage stage) {
        return (*static_cast<Band*>(context))(row, count, stage);
      },
      &band);
}

// Converts `count` rows of the source from `row` on into the same rows of
// `output`. False on failure.
typedef bool (*CopyBandFn)(void* context, BitmapBuffer* output, unsigned int row,
                           unsigned int count);

// The walk of a command that returns a converted copy of `source`: a new
// bitmap of the same geometry and resolution, filled band by band and
// handed to the empty handle `result` (+0: the handle is already on the
// stack). Posts the outcome, "<name>:OK", ":FAIL" or ":FALSE", and returns
// the results, 1 or 0; on failure or cancellation the copy is freed.
int CopyBandsWith(lua_State* L, const char* name, const LBitmap* handle, BitmapBuffer* source,
                  LBitmap* result, CopyBandFn band, void* context);

// The same with any callable band(output, row, count).
template <typename Band>
int CopyBands(lua_State* L, const char* name, const LBitmap* handle, BitmapBuffer* source,
              LBitmap* result, Band& band) {
  return CopyBandsWith(
      L, name, handle, source, result,
      [](void* context, BitmapBuffer* output, unsigned int row, unsigned int count) {
        return (*static_cast<Band*>(context))(output, row, count);
      },
      &band);
}

}  // namespace kiv

#endif
