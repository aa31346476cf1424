// The colour engine, the commands of both plug-ins and the white-balance
// kernels against memcpy of the same bytes, measured in the same run; status
// posts; the PNG writer with one stream and on every core. Images are 3
// bytes a pixel with rows padded to 4 bytes; the summary at the end gives ns
// per pixel and the ratio of each median to the median memcpy of its image.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <lcms2.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <lua.hpp>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ChannelHistogram.h"
#include "ChannelSums.h"
#include "GainTables.h"
#include "ImageColor.h"
#include "OffsetKernels.h"
#include "PluginEntry.h"
#include <kiv/BitmapBuffer.h>
#include <kiv/BitmapHandle.h>
#include <kiv/CancelChannel.h>
#include <kiv/CpuFeatures.h>
#include <kiv/HugePages.h>
#include <kiv/ImageFile.h>
#include <kiv/PngEncoder.h>

namespace {

struct Geometry {
  const char* name;
  unsigned width, height;
};

// Widths whose rows need padding.
const Geometry kImages[] = {{"1MP", 1153, 867}, {"12MP", 4001, 3000}, {"24MP", 6001, 4000}};

// Rounds the row up to a multiple of 4: 1153 pixels make 3459 bytes, plus 3 is 3462, and clearing
// the low two bits gives 3460. The other two widths also end up with one padding byte, 12004 and
// 18004.
unsigned StrideOf(const Geometry& g) { return (g.width * 3 + 3) & ~3u; }
// Counts the padding too, so the memcpy baseline moves whole rows. The cast comes before the
// product, which is then taken in size_t.
std::size_t BytesOf(const Geometry& g) { return std::size_t(StrideOf(g)) * g.height; }
std::size_t PixelsOf(const Geometry& g) { return std::size_t(g.width) * g.height; }
// Rows handed to the engine at a time: a fiftieth of the height, so 17, 60 and 80 for the three
// images. An image under 400 rows would go over as one band, since its fiftieth is 7 or less.
unsigned BandOf(const Geometry& g) { return g.height / 50 > 7 ? g.height / 50 : g.height; }

// A photograph-like spread of values: smooth gradients with noise.
std::vector<unsigned char> MakeImage(const Geometry& g) {
  std::vector<unsigned char> image(BytesOf(g));
  // A fixed seed gives the same pixels on every run, which keeps runs comparable.
  std::mt19937 random(1);
  const unsigned stride = StrideOf(g);
  // The sum always fits a byte: the gradient across reaches 200, the one down 39 and the noise 15,
  // which makes 254 at most. Padding bytes are filled like the rest.
  for (unsigned r = 0; r < g.height; ++r)
    for (unsigned x = 0; x < stride; ++x)
      image[std::size_t(r) * stride + x] =
          static_cast<unsigned char>((x / 3 * 200 / g.width + r * 40 / g.height) + random() % 16);
  return image;
}

// Images and a touched destination of each size, made once.
struct Images {
  std::vector<unsigned char> source[3];
  // Filled by Source() along with the image, so its pages have been written before a benchmark is
  // timed on them.
  std::vector<unsigned char> destination[3];
};

Images& Shared() {
  static Images images;
  return images;
}

// An empty vector means not made yet. Image and destination are made together on the first request
// for size i; later calls return the same storage, so references held by benchmarks stay good.
const std::vector<unsigned char>& Source(int i) {
  Images& images = Shared();
  if (images.source[i].empty()) {
    images.source[i] = MakeImage(kImages[i]);
    images.destination[i].assign(images.source[i].size(), 1);
  }
  return images.source[i];
}

std::vector<unsigned char>& Destination(int i) {
  // Called for its side effect: it is what gives the destination its size.
  Source(i);
  return Shared().destination[i];
}

// The sample photo scaled up to 24 MP (bilinear), so that compressing it
// costs what a photo costs; made once.
const std::vector<unsigned char>& Photo() {
  static std::vector<unsigned char> photo;
  if (!photo.empty()) return photo;
  const Geometry& g = kImages[2];
  std::string error;
  std::unique_ptr<kiv::BitmapBuffer> sample(kiv::LoadImageFile(KIV_SAMPLE_PHOTO, nullptr, &error));
  if (sample == nullptr) {
    std::fprintf(stderr, "kiv_bench: %s\n", error.c_str());
    std::exit(1);
  }
  const unsigned char* rows = sample->Lock(0, sample->Height());
  const unsigned stride = StrideOf(g), w = sample->Width(), h = sample->Height();
  // The loops below write only the 3 x width pixel bytes of a row, so the padding keeps this zero.
  photo.assign(BytesOf(g), 0);
  for (unsigned y = 0; y < g.height; ++y) {
    // Maps the centre of the target row into the sample. With 1000 sample rows for 4000 target
    // rows, y = 3 gives 3.5 / 4 - 0.5 = 0.375, between rows 0 and 1, while y = 0 gives -0.375,
    // above the first centre.
    const double fy = (y + 0.5) * h / g.height - 0.5;
    // A negative position is held at row 0 before the cast, because converting a negative double
    // to unsigned is undefined. The weight ty is zeroed for the same case.
    const unsigned y0 = fy <= 0 ? 0 : static_cast<unsigned>(fy);
    // On the last sample row both neighbours are that row, so nothing is read past the end.
    const unsigned y1 = y0 + 1 < h ? y0 + 1 : h - 1;
    const double ty = fy <= 0 ? 0 : fy - y0;
    for (unsigned x = 0; x < g.width; ++x) {
      const double fx = (x + 0.5) * w / g.width - 0.5;
      const unsigned x0 = fx <= 0 ? 0 : static_cast<unsigned>(fx);
      const unsigned x1 = x0 + 1 < w ? x0 + 1 : w - 1;
      const double tx = fx <= 0 ? 0 : fx - x0;
      for (unsigned c = 0; c < 3; ++c) {
        auto at = [&](unsigned px, unsigned py) {
          return rows[std::size_t(py) * sample->Stride() + 3 * px + c];
        };
        const double top = at(x0, y0) * (1 - tx) + at(x1, y0) * tx;
        const double bottom = at(x0, y1) * (1 - tx) + at(x1, y1) * tx;
        // Adding 0.5 before the truncating cast rounds to nearest. The weights sum to 1, so the
        // result cannot exceed 255.
        photo[std::size_t(y) * stride + 3 * x + c] =
            static_cast<unsigned char>(top * (1 - ty) + bottom * ty + 0.5);
      }
    }
  }
  sample->Unlock(rows);
  return photo;
}

// Call it after the timing loop, when iterations() holds the final count. Items are pixels without
// padding, bytes include it.
void SetPixels(benchmark::State& state, const Geometry& g) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * PixelsOf(g)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BytesOf(g)));
}

void BM_Memcpy(benchmark::State& state) {
  const int i = static_cast<int>(state.range(0));
  const std::vector<unsigned char>& in = Source(i);
  std::vector<unsigned char>& out = Destination(i);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    // Makes the compiler treat the written memory as read, so that it cannot drop the copy as
    // unused. The other loops that write a destination do the same.
    benchmark::ClobberMemory();
  }
  SetPixels(state, kImages[i]);
}

void FreshCopy(benchmark::State& state, bool advise) {
  const int i = static_cast<int>(state.range(0));
  const std::vector<unsigned char>& in = Source(i);
  for (auto _ : state) {
    // Allocated and freed inside the timed loop on purpose: the figure is for a copy into a new
    // block, where BM_Memcpy writes to one already touched.
    unsigned char* block = static_cast<unsigned char*>(std::malloc(in.size()));
    // Every size, to show what the advice is worth below the threshold too.
    if (advise) kiv::AdviseHugePages(block, in.size(), 0);
    std::memcpy(block, in.data(), in.size());
    benchmark::DoNotOptimize(block);
    benchmark::ClobberMemory();
    std::free(block);
  }
  SetPixels(state, kImages[i]);
}

void BM_FreshCopyPlain(benchmark::State& state) { FreshCopy(state, false); }
void BM_FreshCopyHuge(benchmark::State& state) { FreshCopy(state, true); }

// What a corrected copy costs at the least: a new bitmap and one copy.
void BM_FreshBitmapCopy(benchmark::State& state) {
  const int i = static_cast<int>(state.range(0));
  const Geometry& g = kImages[i];
  const std::vector<unsigned char>& in = Source(i);
  for (auto _ : state) {
    // Construction and deletion are both timed, because the summary uses this figure as the
    // baseline for the commands that return a new bitmap.
    kiv::BitmapBuffer* bitmap = new kiv::BitmapBuffer(g.width, g.height, StrideOf(g),
                                                      IMAGE_FORMAT_RGB24, 72, 0, nullptr, false);
    unsigned char* rows = bitmap->Lock(0, g.height);
    std::memcpy(rows, in.data(), in.size());
    benchmark::ClobberMemory();
    bitmap->Unlock(rows);
    delete bitmap;
  }
  SetPixels(state, g);
}

// The engine fed band by band. Engine and offsets are set up before the loop, so only the Apply
// calls are timed.
void BM_Apply(benchmark::State& state) {
  const int i = static_cast<int>(state.range(0));
  const Geometry& g = kImages[i];
  const std::vector<unsigned char>& in = Source(i);
  std::vector<unsigned char>& out = Destination(i);
  CImageColor engine;
  engine.Create(IMAGE_FORMAT_RGB24, g.width, g.height, 2);
  engine.SetColorValue({10, -5, 3});
  const unsigned band = BandOf(g);
  for (auto _ : state) {
    for (unsigned row = 0; row < g.height; row += band) {
      // Shortens the last band when the height is not a multiple of the band. The present sizes
      // divide evenly, for example 867 = 51 x 17.
      const unsigned count = g.height - row < band ? g.height - row : band;
      const std::size_t at = std::size_t(row) * StrideOf(g);
      engine.Apply(count, in.data() + at, out.data() + at);
    }
    benchmark::ClobberMemory();
  }
  SetPixels(state, g);
}

void BM_ApplyScalarKernel(benchmark::State& state) {
  const int i = static_cast<int>(state.range(0));
  const Geometry& g = kImages[i];
  const std::vector<unsigned char>& in = Source(i);
  std::vector<unsigned char>& out = Destination(i);
  const unsigned positions[3] = {2, 1, 0};
  // The same three offsets as BM_Apply, so the two figures are for the same correction.
  const std::int32_t offsets[3] = {10, -5, 3};
  kiv::OffsetPattern pattern;
  kiv::MakeOffsetPattern(3, positions, offsets, &pattern);
  // Cuts the row to whole groups of 3 bytes: 3460 / 3 * 3 = 3459, which leaves out the one padding
  // byte that these widths have.
  const unsigned stride = StrideOf(g), groups = stride / 3 * 3;
  for (auto _ : state) {
    for (unsigned r = 0; r < g.height; ++r)
      kiv::ApplyOffsetsScalar(pattern, in.data() + std::size_t(r) * stride,
                              out.data() + std::size_t(r) * stride, groups);
    benchmark::ClobberMemory();
  }
  SetPixels(state, g);
}

// An engine holding the whole image, for the estimation alone.
CImageColor* FilledEngine(int i) {
  // One engine per size, made on first use and kept until the process ends. BM_GetBestColor and
  // BM_Estimate share it; the latter feeds the same whole image again in each iteration, so the
  // pixels it holds stay the same whichever runs first.
  static CImageColor* engines[3];
  if (engines[i] == nullptr) {
    const Geometry& g = kImages[i];
    engines[i] = new CImageColor;
    engines[i]->Create(IMAGE_FORMAT_RGB24, g.width, g.height, 2);
    engines[i]->AddData(g.height, Source(i).data(), STAGE_FIRST);
  }
  return engines[i];
}

void BM_GetBestColor(benchmark::State& state) {
  const int i = static_cast<int>(state.range(0));
  // Fetched before the loop, so that creating and filling the engine stays out of the time.
  CImageColor* engine = FilledEngine(i);
  tagColorInfo info;
  for (auto _ : state) {
    engine->GetBestColor(&info, nullptr);
    benchmark::DoNotOptimize(info);
  }
  SetPixels(state, kImages[i]);
}

void SumKernel(benchmark::State& state, kiv::SumChannelsFn kernel) {
  const int i = static_cast<int>(state.range(0));
  const Geometry& g = kImages[i];
  const std::vector<unsigned char>& in = Source(i);
  const unsigned positions[3] = {2, 1, 0};
  for (auto _ : state) {
    // Zeroed in each iteration, so every call starts from the same sums.
    float sums[3] = {0, 0, 0};
    kernel(in.data(), g.width, g.height, StrideOf(g), 3, positions, sums);
    benchmark::DoNotOptimize(sums);
  }
  SetPixels(state, g);
}

void BM_SumPlainLoop(benchmark::State& state) { SumKernel(state, kiv::SumChannelsPlain); }
#if KIV_SIMD_X86
// The kernel for CPUs whose PEXT is slow, for comparison.
void BM_SumAvx2(benchmark::State& state) {
  // Checked before the kernel is called, because AVX2 instructions fault on a CPU without them. A
  // skipped benchmark leaves no median, and its summary row is left out.
  if ((kiv::CpuFeatures() & kiv::kCpuAvx2) == 0) return state.SkipWithError("no AVX2");
  SumKernel(state, kiv::SumChannelsAvx2);
}
#endif

// AddData of every band into a buffer filled before, then the estimate.
void BM_Estimate(benchmark::State& state) {
  const int i = static_cast<int>(state.range(0));
  const Geometry& g = kImages[i];
  const std::vector<unsigned char>& in = Source(i);
  CImageColor* engine = FilledEngine(i);
  const unsigned band = BandOf(g);
  tagColorInfo info;
  for (auto _ : state) {
    for (unsigned row = 0; row < g.height; row += band) {
      const unsigned count = g.height - row < band ? g.height - row : band;
      // The first test wins, so an image that fits in one band would be sent as STAGE_FIRST and
      // never as STAGE_LAST.
      engine->AddData(count, in.data() + std::size_t(row) * StrideOf(g),
                      row == 0                  ? STAGE_FIRST
                      : row + count == g.height ? STAGE_LAST
                                                : STAGE_NEXT);
    }
    engine->GetBestColor(&info, nullptr);
    benchmark::DoNotOptimize(info);
  }
  SetPixels(state, g);
}

// The commands from Lua, through the plug-in loaded as a host loads it.
void* g_plugin = nullptr;

// Opens the plug-in at `path` and registers it in L; the library.
void* RegisterPlugin(lua_State* L, const char* path) {
  // RTLD_NOW resolves every function at load time, so an unresolved symbol fails here and not in
  // the middle of a measurement. The library is never closed, since the Lua state goes on calling
  // into it.
  void* library = dlopen(path, RTLD_NOW);
  if (library == nullptr) {
    std::fprintf(stderr, "kiv_bench: %s\n", dlerror());
    std::exit(1);
  }
  kiv::EntryPoint entry = reinterpret_cast<kiv::EntryPoint>(dlsym(library, kiv::kEntryPointName));
  if (entry == nullptr) {
    std::fprintf(stderr, "kiv_bench: %s\n", dlerror());
    std::exit(1);
  }
  entry(L);
  return library;
}

// A Display P3 profile, as phones write them, made by lcms2.
std::string DisplayP3Profile() {
  const cmsCIExyY white = {0.3127, 0.3290, 1};
  const cmsCIExyYTRIPLE primaries = {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
  // Parameters of lcms2's type 4 curve, in the order g, a, b, c, d: (aX + b)^g from d upwards, cX
  // below. The pieces meet at d: 0.04045 / 12.92 and ((0.04045 + 0.055) / 1.055)^2.4 both give
  // about 0.00313.
  const double srgbCurve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgbCurve);
  // The three channels share one curve object, which is why it is freed only once below.
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsUInt32Number size = 0;
  // With a null buffer lcms2 only reports the size needed; the second call then writes into a
  // string of that size.
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::string bytes(size, '\0');
  cmsSaveProfileToMem(profile, &bytes[0], &size);
  cmsCloseProfile(profile);
  cmsFreeToneCurve(curve);
  return bytes;
}

// The one Lua state shared by all command benchmarks, built on the first call and never closed.
// That first call also makes the three source images, so it must come before a timing loop.
lua_State* CommandState() {
  static lua_State* L = nullptr;
  if (L != nullptr) return L;
  L = luaL_newstate();
  luaL_openlibs(L);
  kiv::NewHandleMetatable(L, kiv::CollectHandle);  // +1
  lua_pop(L, 1);
  // An empty function, so that a status post costs the call and no work behind it.
  luaL_dostring(L, "CallBack = function() end");
  // This library is kept because BM_StatusPost looks up a symbol in it; the second plug-in is
  // needed only for the commands it registers.
  g_plugin = RegisterPlugin(L, KIV_PLUGIN_PATH);
  RegisterPlugin(L, KIV_WHITEBALANCE_PATH);
  // The source bitmaps b0, b1 and b2, one of each size, in handles as a
  // host makes them.
  for (int i = 0; i < 3; ++i) {
    const Geometry& g = kImages[i];
    kiv::BitmapBuffer* bitmap = new kiv::BitmapBuffer(g.width, g.height, StrideOf(g),
                                                      IMAGE_FORMAT_RGB24, 72, 0, nullptr, false);
    unsigned char* rows = bitmap->Lock(0, g.height);
    std::memcpy(rows, Source(i).data(), BytesOf(g));
    bitmap->Unlock(rows);
    kiv::AttachBuffer(kiv::PushEmptyHandle(L), bitmap);   // +1
    // The global keeps the handle reachable. Without it the full collection that RunCommand makes
    // after each call could take the source bitmap.
    lua_setglobal(L, ("b" + std::to_string(i)).c_str());  // -1
  }
  const std::string p3 = DisplayP3Profile();
  // Pushed with its length because a profile is binary and contains zero bytes.
  lua_pushlstring(L, p3.data(), p3.size());  // +1
  lua_setglobal(L, "p3");                    // -1
  return L;
}

// `format` names the bitmap with %d, the size.
void RunCommand(benchmark::State& state, const char* format) {
  const int i = static_cast<int>(state.range(0));
  // Room for the formatted chunk. snprintf cuts a longer one short instead of overrunning the
  // array, so enlarge this before passing a long command.
  char code[200];
  std::snprintf(code, sizeof code, format, i);
  lua_State* L = CommandState();
  // Compiled once before the loop, so the time covers running the chunk and not parsing it.
  if (luaL_loadstring(L, code) != 0) {  // +1
    state.SkipWithError(lua_tostring(L, -1));
    lua_pop(L, 1);
    return;
  }
  for (auto _ : state) {
    // lua_pcall consumes the function it calls, so each round calls a copy and the compiled chunk
    // stays on the stack for the next one.
    lua_pushvalue(L, -1);
    // A failed call leaves its message on top. It is popped before the break, so that the pop
    // after the loop removes the chunk on both paths.
    if (lua_pcall(L, 0, 0, 0) != 0) {
      state.SkipWithError(lua_tostring(L, -1));
      lua_pop(L, 1);
      break;
    }
    // The chunk's locals are garbage once it returns. Collecting them with the clock stopped keeps
    // old result bitmaps from piling up and leaves the cost out of the figure.
    state.PauseTiming();
    lua_gc(L, LUA_GCCOLLECT, 0);
    state.ResumeTiming();
  }
  lua_pop(L, 1);
  SetPixels(state, kImages[i]);
}

void BM_ColorCorrection(benchmark::State& state) {
  // The assert turns a nil result into a Lua error, so a failing command is reported as skipped
  // rather than timed as a fast one. The other command benchmarks do likewise.
  RunCommand(state, "local out = ColorCorrection(b%d, {10, -5, 3}) assert(out)");
}

void BM_GetAutoColor(benchmark::State& state) {
  RunCommand(state, "local t = GetAutoColor(b%d) assert(t and t[1])");
}

// The white-balance plug-in's commands, its default method and a warm light.
void BM_GetAutoWhite(benchmark::State& state) {
  RunCommand(state, "local t = GetAutoWhite(b%d) assert(t and t[1])");
}

void BM_WhiteBalance(benchmark::State& state) {
  RunCommand(state, "local out = WhiteBalance(b%d, {0.8, 1, 1.3}) assert(out)");
}

// The same on a Display P3 photo: a matrix a pixel, in the working space.
void BM_GetAutoWhiteP3(benchmark::State& state) {
  RunCommand(state, "local t = GetAutoWhite(b%d, {profile = p3}) assert(t and t[1])");
}

void BM_WhiteBalanceP3(benchmark::State& state) {
  RunCommand(state, "local out = WhiteBalance(b%d, {0.8, 1, 1.3}, {profile = p3}) assert(out)");
}

// Their kernels alone: the histogram of the estimate and the tables of
// the balance, row after row.
void BM_WhiteHistogram(benchmark::State& state) {
  const int i = static_cast<int>(state.range(0));
  const Geometry& g = kImages[i];
  const std::vector<unsigned char>& in = Source(i);
  const unsigned offsets[3] = {2, 1, 0};
  const kiv::CodeRange range = {6, 244};
  for (auto _ : state) {
    // A new histogram for each iteration, so counts do not pile up from one to the next. Its
    // allocation is part of the time.
    std::unique_ptr<kiv::ChannelHistogram> histogram(new kiv::ChannelHistogram);
    for (unsigned r = 0; r < g.height; ++r)
      histogram->AddPixels(in.data() + std::size_t(r) * StrideOf(g), g.width, 3, offsets, range);
    benchmark::DoNotOptimize(histogram->Counted());
  }
  SetPixels(state, g);
}

void BM_GainTables(benchmark::State& state) {
  const int i = static_cast<int>(state.range(0));
  const Geometry& g = kImages[i];
  const std::vector<unsigned char>& in = Source(i);
  std::vector<unsigned char>& out = Destination(i);
  unsigned char tables[3][256];
  // Listed by byte position: byte 0 of a pixel gets 1.3 and byte 2 gets 0.8, the reverse of the
  // order in BM_WhiteBalance's Lua table. The tables are built before the loop and are not timed.
  const double gains[3] = {1.3, 1, 0.8};
  for (int c = 0; c < 3; ++c) kiv::MakeGainTable(gains[c], 1, true, tables[c]);
  const unsigned char* const byPosition[3] = {tables[0], tables[1], tables[2]};
  for (auto _ : state) {
    for (unsigned r = 0; r < g.height; ++r) {
      const std::size_t at = std::size_t(r) * StrideOf(g);
      kiv::ApplyGainTables(byPosition, in.data() + at, out.data() + at, g.width);
    }
    benchmark::ClobberMemory();
  }
  SetPixels(state, g);
}

// 10,000 status posts to a CallBack that does nothing, as a command makes
// them.
const int kPosts = 10000;

void BM_StatusPost(benchmark::State& state) {
  // Must come before the lookup below, because it is what loads the plug-in and sets g_plugin.
  lua_State* L = CommandState();
  typedef void (*PostFn)(lua_State*, const char*);
  // The mangled C++ name of LuaCallBack(lua_State*, const char*). It encodes the parameter types,
  // so changing the signature makes the lookup return null and the benchmark skip itself.
  PostFn post = reinterpret_cast<PostFn>(dlsym(g_plugin, "_Z11LuaCallBackP9lua_StatePKc"));
  if (post == nullptr) return state.SkipWithError("no LuaCallBack in the plug-in");
  for (auto _ : state)
    for (int n = 0; n < kPosts; ++n) post(L, "GetAutoColor:%50");
}

// Saving the 24 MP picture as PNG at level 6 to a file: one stream
// (threads 1) and strips on every core (threads 0, KIV_THREADS aside).
void BM_SavePng(benchmark::State& state) {
  const Geometry& g = kImages[2];
  const std::vector<unsigned char>& in = Photo();
  kiv::PngEncodeOptions options;
  options.m_threads = static_cast<unsigned>(state.range(0));
  FILE* file = std::tmpfile();
  if (file == nullptr) return state.SkipWithError("no temporary file");
  const int fd = fileno(file);
  off_t size = 0;
  for (auto _ : state) {
    // Empties and rewinds the file before each save. Without this a second save would be appended
    // and the offset read below would count both.
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) break;
    std::string error;
    if (!kiv::WritePng(fd, in.data(), g.width, g.height, StrideOf(g), nullptr, options, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    // The writer began at offset 0, so the position after it is the size of the file.
    size = lseek(fd, 0, SEEK_CUR);
  }
  std::fclose(file);
  // ReportRuns picks this counter up by its name, so the two strings must match.
  state.counters["file_bytes"] = static_cast<double>(size);
  SetPixels(state, g);
}

void Sizes(benchmark::internal::Benchmark* b) {
  // The argument is an index into kImages, and the summary uses the same index in its lookups.
  for (int i = 0; i < 3; ++i) b->Arg(i);
  // Wall-clock time, so that work done on other threads is counted by how long the caller waits
  // for it. The summary reads real time too.
  b->Unit(benchmark::kMillisecond)->MinTime(0.2)->UseRealTime();
}

BENCHMARK(BM_Memcpy)->Apply(Sizes);
BENCHMARK(BM_FreshCopyPlain)->Apply(Sizes);
BENCHMARK(BM_FreshCopyHuge)->Apply(Sizes);
BENCHMARK(BM_FreshBitmapCopy)->Apply(Sizes);
BENCHMARK(BM_Apply)->Apply(Sizes);
BENCHMARK(BM_ApplyScalarKernel)->Apply(Sizes);
BENCHMARK(BM_GetBestColor)->Apply(Sizes);
#if KIV_SIMD_X86
BENCHMARK(BM_SumAvx2)->Apply(Sizes);
#endif
BENCHMARK(BM_SumPlainLoop)->Apply(Sizes);
BENCHMARK(BM_Estimate)->Apply(Sizes);
BENCHMARK(BM_ColorCorrection)->Apply(Sizes);
BENCHMARK(BM_GetAutoColor)->Apply(Sizes);
BENCHMARK(BM_WhiteHistogram)->Apply(Sizes);
BENCHMARK(BM_GainTables)->Apply(Sizes);
BENCHMARK(BM_GetAutoWhite)->Apply(Sizes);
BENCHMARK(BM_WhiteBalance)->Apply(Sizes);
BENCHMARK(BM_GetAutoWhiteP3)->Apply(Sizes);
BENCHMARK(BM_WhiteBalanceP3)->Apply(Sizes);
// The benchmark ignores its argument; the 0 gives it the key "BM_StatusPost/0" under which the
// summary looks it up.
BENCHMARK(BM_StatusPost)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(0.2)->UseRealTime();
// The argument is the thread setting, 1 for one stream and 0 for strips, not an image size. Each
// repetition makes a single save.
BENCHMARK(BM_SavePng)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Keeps the medians for the summary.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  // Takes the medians out of the results as they pass, then hands everything to the console
  // reporter. The library computes medians only over repeated runs, so with one repetition the
  // maps stay empty and the summary has no ratios to show.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
          !run.error_occurred) {
        // Function name and argument make the key, such as "BM_Apply/2". Settings like the minimum
        // time are held in other fields of the run name and stay out of it.
        const std::string name = run.run_name.function_name + "/" + run.run_name.args;
        // Converts from the unit of the run to ns: 12.5 in milliseconds becomes 12.5 x 1e9 / 1e3 =
        // 12,500,000.
        m_medians[name] =
            run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        const auto bytes = run.counters.find("file_bytes");
        if (bytes != run.counters.end()) m_fileBytes[name] = bytes->second.value;
      }
    ConsoleReporter::ReportRuns(runs);
  }
  // Median in ns per call, or 0.
  double Median(const std::string& name, int size) const {
    const auto found = m_medians.find(name + "/" + std::to_string(size));
    // Zero stands for a benchmark that was filtered out, skipped or not built. Callers test for it
    // before they divide.
    return found == m_medians.end() ? 0.0 : found->second;
  }
  double FileBytes(const std::string& name, int arg) const {
    const auto found = m_fileBytes.find(name + "/" + std::to_string(arg));
    return found == m_fileBytes.end() ? 0.0 : found->second;
  }

 private:
  std::map<std::string, double> m_medians;
  std::map<std::string, double> m_fileBytes;
};

struct Target {
  // Both names must be spelled as registered with BENCHMARK, since a wrong one finds no median and
  // its row silently disappears.
  const char* name;
  const char* baseline;
  double limit;  // 0: no target, shown for comparison
};

void PrintRatio(const char* name, const char* image, double nsPerPixel, double ratio,
                const char* baseline, double limit) {
  // Stays empty when there is no limit, which leaves the last column blank.
  char target[32] = "";
  if (limit > 0)
    std::snprintf(target, sizeof target, "<= %.1f %s", limit, ratio <= limit ? "met" : "MISSED");
  std::printf("%-22s %-6s %9.3f %9.2f %-20s %s\n", name, image, nsPerPixel, ratio, baseline,
              target);
}

void PrintSummary(const MedianReporter& medians) {
  const Target targets[] = {
      {"BM_FreshCopyPlain", "BM_Memcpy", 0},    {"BM_FreshCopyHuge", "BM_Memcpy", 0},
      {"BM_FreshBitmapCopy", "BM_Memcpy", 0},   {"BM_Apply", "BM_Memcpy", 1.1},
      {"BM_ApplyScalarKernel", "BM_Memcpy", 0}, {"BM_GetBestColor", "BM_Memcpy", 1.0},
      {"BM_SumAvx2", "BM_Memcpy", 0},           {"BM_SumPlainLoop", "BM_Memcpy", 0},
      {"BM_Estimate", "BM_Memcpy", 2.2},        {"BM_WhiteHistogram", "BM_Memcpy", 0},
      {"BM_GainTables", "BM_Memcpy", 0},
  };
  std::printf("\nMedians: ns per pixel, and the ratio to the baseline of the same image\n");
  std::printf("%-22s %-6s %9s %9s %-20s %s\n", "benchmark", "image", "ns/pixel", "ratio",
              "baseline", "target");
  for (int i = 0; i < 3; ++i) {
    const double pixels = static_cast<double>(PixelsOf(kImages[i]));
    const double memcpyNs = medians.Median("BM_Memcpy", i);
    std::printf("%-22s %-6s %9.3f %9s\n", "BM_Memcpy", kImages[i].name, memcpyNs / pixels, "1.00");
    for (const Target& t : targets) {
      const double ns = medians.Median(t.name, i), base = medians.Median(t.baseline, i);
      // Leaves out rows without both figures, which also keeps a zero baseline from being divided
      // by.
      if (ns == 0 || base == 0) continue;
      const double ratio = ns / base;
      char target[32] = "";
      if (t.limit > 0)
        std::snprintf(target, sizeof target, "<= %.1f %s", t.limit,
                      ratio <= t.limit ? "met" : "MISSED");
      std::printf("%-22s %-6s %9.3f %9.2f %-20s %s\n", t.name, kImages[i].name, ns / pixels, ratio,
                  t.baseline, target);
    }
  }
  std::printf("\nThe commands from Lua, through the plug-in\n");
  for (int i = 0; i < 3; ++i) {
    const double pixels = static_cast<double>(PixelsOf(kImages[i]));
    const double memcpyNs = medians.Median("BM_Memcpy", i);
    const double freshNs = medians.Median("BM_FreshBitmapCopy", i);
    const double correction = medians.Median("BM_ColorCorrection", i);
    const double automatic = medians.Median("BM_GetAutoColor", i);
    // Limits by image: 1.3 for 24MP, 1.5 for 12MP and none for 1MP.
    const double autoLimit = i == 2 ? 1.3 : i == 1 ? 1.5 : 0;
    // Limits against the fresh bitmap copy, not memcpy: 3.0 for 1MP, 1.5 for 24MP and none for
    // 12MP.
    const double correctionLimit = i == 0 ? 3.0 : i == 2 ? 1.5 : 0;
    std::printf("%-22s %-6s %9.3f %9s\n", "BM_Memcpy", kImages[i].name, memcpyNs / pixels, "1.00");
    if (automatic > 0 && memcpyNs > 0)
      PrintRatio("GetAutoColor (Lua)", kImages[i].name, automatic / pixels, automatic / memcpyNs,
                 "BM_Memcpy", autoLimit);
    if (correction > 0 && memcpyNs > 0)
      PrintRatio("ColorCorrection (Lua)", kImages[i].name, correction / pixels,
                 correction / memcpyNs, "BM_Memcpy", 0);
    // ColorCorrection is shown a second time, against the new bitmap and copy that any corrected
    // copy needs; only this row carries its target.
    if (correction > 0 && freshNs > 0)
      PrintRatio("ColorCorrection (Lua)", kImages[i].name, correction / pixels,
                 correction / freshNs, "BM_FreshBitmapCopy", correctionLimit);
    const double white = medians.Median("BM_GetAutoWhite", i);
    const double balance = medians.Median("BM_WhiteBalance", i);
    if (white > 0 && memcpyNs > 0)
      PrintRatio("GetAutoWhite (Lua)", kImages[i].name, white / pixels, white / memcpyNs,
                 "BM_Memcpy", i == 2 ? 1.5 : 0);
    // auto's one pass against the offsets' one (run with KIV_THREADS=1 for
    // one thread each).
    if (white > 0 && automatic > 0)
      PrintRatio("GetAutoWhite (Lua)", kImages[i].name, white / pixels, white / automatic,
                 "BM_GetAutoColor", i == 2 ? 1.5 : 0);
    if (balance > 0 && freshNs > 0)
      PrintRatio("WhiteBalance (Lua)", kImages[i].name, balance / pixels, balance / freshNs,
                 "BM_FreshBitmapCopy", i == 2 ? 1.0 : 0);
    if (balance > 0 && correction > 0)
      PrintRatio("WhiteBalance (Lua)", kImages[i].name, balance / pixels, balance / correction,
                 "ColorCorrection", 0);
    const double whiteP3 = medians.Median("BM_GetAutoWhiteP3", i);
    const double balanceP3 = medians.Median("BM_WhiteBalanceP3", i);
    if (whiteP3 > 0 && white > 0)
      PrintRatio("GetAutoWhite P3 (Lua)", kImages[i].name, whiteP3 / pixels, whiteP3 / white,
                 "GetAutoWhite", i == 2 ? 1.1 : 0);
    if (balanceP3 > 0 && correction > 0)
      PrintRatio("WhiteBalance P3 (Lua)", kImages[i].name, balanceP3 / pixels,
                 balanceP3 / correction, "ColorCorrection", i == 2 ? 3.0 : 0);
  }
  const double post = medians.Median("BM_StatusPost", 0);
  if (post > 0) {
    // One iteration makes kPosts posts, so a median of 8,000,000 ns is 800 ns each, or 0.8 us.
    const double us = post / kPosts / 1000;
    std::printf("%-29s %9.3f us a post, of %d     <= 2.0 us %s\n", "status post", us, kPosts,
                us <= 2.0 ? "met" : "MISSED");
  }
  const double single = medians.Median("BM_SavePng", 1), strips = medians.Median("BM_SavePng", 0);
  if (single > 0 && strips > 0) {
    const double pixels = static_cast<double>(PixelsOf(kImages[2]));
    const double singleBytes = medians.FileBytes("BM_SavePng", 1);
    const double stripBytes = medians.FileBytes("BM_SavePng", 0);
    std::printf("\nSaving the 24MP picture as PNG, level 6, %u CPUs\n",
                std::thread::hardware_concurrency());
    std::printf("%-22s %-6s %9.3f %9s %.0f bytes, %.0f ms\n", "one stream", "24MP", single / pixels,
                "1.00", singleBytes, single / 1e6);
    PrintRatio("strips on every core", "24MP", strips / pixels, strips / single, "one stream", 0.3);
    // Growth of the file in percent, negative when strips come out smaller: 40,000,000 to
    // 40,100,000 bytes is +0.25, within the limit. A single-stream size of 0 gives 0 instead of a
    // division by zero.
    const double growth = singleBytes > 0 ? (stripBytes - singleBytes) / singleBytes * 100 : 0;
    std::printf("%-22s %-6s %.0f bytes (%+.3f %%), %.0f ms         within 0.5 %% %s\n", "  file",
                "", stripBytes, growth, strips / 1e6,
                growth <= 0.5 && growth >= -0.5 ? "met" : "MISSED");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  bool repetitions = false;
  // Compares just the 23 characters of the flag name, so any "=N" after it matches.
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) repetitions = true;
  // Writable arrays, because the argument list holds char* and a string literal is const. Being
  // static, they outlast every use of the list.
  static char kRepetitions[] = "--benchmark_repetitions=7";
  static char kAggregates[] = "--benchmark_report_aggregates_only=true";
  if (!repetitions) {
    args.push_back(kRepetitions);
    // Added only together with the default repetitions; a caller who sets the count also decides
    // whether single runs are printed.
    args.push_back(kAggregates);
  }
  int count = static_cast<int>(args.size());
  // Pushed after the count is taken, so the list ends in a null pointer as argv does without
  // counting it.
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  // Initialize has removed the flags it knows and lowered the count, so whatever is left is a
  // mistake and ends the run before anything is measured.
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  MedianReporter reporter;
  // The commands' cancellation probe finds this process's own set, as in a
  // host, and it goes at exit.
  kiv::ClaimCancelSet();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Has to follow the run, which is what fills the reporter's medians.
  PrintSummary(reporter);
  kiv::RemoveOwnCancelSets();
  benchmark::Shutdown();
  return 0;
}
