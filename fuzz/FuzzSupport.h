// What the command fuzzers share: the checks that abort on a broken
// invariant, the Lua allocator that refuses on demand, the probe of the
// host's Lua lock, and the geometry of a fuzzed bitmap.
#ifndef KIV_FUZZ_FUZZSUPPORT_H
#define KIV_FUZZ_FUZZSUPPORT_H

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include <kiv/BitmapBuffer.h>
#include <kiv/LuaLock.h>

namespace kivfuzz {

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

inline void Check(bool holds, const std::string& what) {
  if (!holds) Fail(what);
}

// The state's allocator: while armed, `left` more blocks may be allocated
// or grown, and every one after that is refused; freeing and shrinking
// always work, as Lua requires.
struct AllocationBudget {
  bool armed = false;
  long left = 0;
  bool refused = false;
};
inline AllocationBudget g_budget;

inline void* BudgetedAllocation(void*, void* block, std::size_t oldSize, std::size_t newSize) {
  if (newSize == 0) {
    std::free(block);
    return nullptr;
  }
  if (g_budget.armed && newSize > oldSize) {
    if (g_budget.left == 0) {
      g_budget.refused = true;
      return nullptr;
    }
    --g_budget.left;
  }
  return std::realloc(block, newSize);
}

// Another thread must be able to take the Lua lock.
inline void CheckLuaLockIsFree() {
  std::future<void> taken = std::async(std::launch::async, [] {
    kiv::lock_for_Lua();
    kiv::lock_for_Lua_release();
  });
  if (taken.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    Fail("the Lua lock is held after the call");
  }
}

struct Geometry {
  int format;
  unsigned width, height, stride;
};

// Format 3 in `rgb` of 13 cases, else any format 0..10; now and then a tall
// bitmap (395..460 rows, up to 3 pixels wide), else up to `maxWidth` pixels
// and 20 rows; a stride padded to 4 bytes, longer than the row, shorter, or
// anything up to `maxStride`.
inline Geometry ReadGeometry(FuzzedDataProvider& in, int rgb, unsigned maxWidth,
                             unsigned maxStride) {
  Geometry g;
  g.format = in.ConsumeIntegralInRange(0, 12) < rgb ? 3 : in.ConsumeIntegralInRange(0, 10);
  const bool tall = in.ConsumeIntegralInRange(0, 15) == 0;
  g.width = in.ConsumeIntegralInRange<unsigned>(0, tall ? 3 : maxWidth);
  g.height = tall ? in.ConsumeIntegralInRange<unsigned>(395, 460)
                  : in.ConsumeIntegralInRange<unsigned>(0, 20);
  const unsigned row =
      (g.width * kiv::BitmapBuffer::BitsPerPixel(static_cast<ImageFormat>(g.format)) + 7) / 8;
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: g.stride = (row + 3) & ~3u; break;
    case 1: g.stride = row + in.ConsumeIntegralInRange<unsigned>(0, 9); break;
    case 2: g.stride = row - std::min(row, in.ConsumeIntegralInRange<unsigned>(0, 4)); break;
    default: g.stride = in.ConsumeIntegralInRange<unsigned>(0, maxStride); break;
  }
  return g;
}

}  // namespace kivfuzz

#endif
