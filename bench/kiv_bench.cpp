// The colour engine and the two commands against memcpy of the same bytes,
// measured in the same run. Images are 3 bytes a pixel with rows padded to
// 4 bytes; the summary at the end gives ns per pixel and the ratio of each
// median to the median memcpy of its image.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <lua.hpp>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BitmapBuffer.h"
#include "BitmapHandle.h"
#include "ChannelSums.h"
#include "HugePages.h"
#include "ImageColor.h"
#include "OffsetKernels.h"
#include "PluginEntry.h"

namespace {

struct Geometry {
  const char* name;
  unsigned width, height;
};

// Widths whose rows need padding.
const Geometry kImages[] = {{"1MP", 1153, 867}, {"12MP", 4001, 3000}, {"24MP", 6001, 4000}};

unsigned StrideOf(const Geometry& g) { return (g.width * 3 + 3) & ~3u; }
std::size_t BytesOf(const Geometry& g) { return std::size_t(StrideOf(g)) * g.height; }
std::size_t PixelsOf(const Geometry& g) { return std::size_t(g.width) * g.height; }
unsigned BandOf(const Geometry& g) { return g.height / 50 > 7 ? g.height / 50 : g.height; }

// A photograph-like spread of values: smooth gradients with noise.
std::vector<unsigned char> MakeImage(const Geometry& g) {
  std::vector<unsigned char> image(BytesOf(g));
  std::mt19937 random(1);
  const unsigned stride = StrideOf(g);
  for (unsigned r = 0; r < g.height; ++r)
    for (unsigned x = 0; x < stride; ++x)
      image[std::size_t(r) * stride + x] =
          static_cast<unsigned char>((x / 3 * 200 / g.width + r * 40 / g.height) + random() % 16);
  return image;
}

// Images and a touched destination of each size, made once.
struct Images {
  std::vector<unsigned char> source[3];
  std::vector<unsigned char> destination[3];
};

Images& Shared() {
  static Images images;
  return images;
}

const std::vector<unsigned char>& Source(int i) {
  Images& images = Shared();
  if (images.source[i].empty()) {
    images.source[i] = MakeImage(kImages[i]);
    images.destination[i].assign(images.source[i].size(), 1);
  }
  return images.source[i];
}

std::vector<unsigned char>& Destination(int i) {
  Source(i);
  return Shared().destination[i];
}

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
    benchmark::ClobberMemory();
  }
  SetPixels(state, kImages[i]);
}

void FreshCopy(benchmark::State& state, bool advise) {
  const int i = static_cast<int>(state.range(0));
  const std::vector<unsigned char>& in = Source(i);
  for (auto _ : state) {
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
    BitmapBuffer* bitmap =
        new BitmapBuffer(g.width, g.height, StrideOf(g), IMAGE_FORMAT_RGB24, 72, 0, nullptr, false);
    unsigned char* rows = bitmap->Lock(0, g.height);
    std::memcpy(rows, in.data(), in.size());
    benchmark::ClobberMemory();
    bitmap->Unlock(rows);
    delete bitmap;
  }
  SetPixels(state, g);
}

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
  const std::int32_t offsets[3] = {10, -5, 3};
  kiv::OffsetPattern pattern;
  kiv::MakeOffsetPattern(3, positions, offsets, &pattern);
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
    float sums[3] = {0, 0, 0};
    kernel(in.data(), g.width, g.height, StrideOf(g), 3, positions, sums);
    benchmark::DoNotOptimize(sums);
  }
  SetPixels(state, g);
}

void BM_SumPlainLoop(benchmark::State& state) { SumKernel(state, kiv::SumChannelsPlain); }
#if defined(__x86_64__)
// The kernel for CPUs whose PEXT is slow, for comparison.
void BM_SumAvx2(benchmark::State& state) {
  const kiv::SumChannelsFn* usable = kiv::UsableSumChannels();
  while (*usable != nullptr && *usable != kiv::SumChannelsAvx2) ++usable;
  if (*usable == nullptr) return state.SkipWithError("no AVX2");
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
lua_State* CommandState() {
  static lua_State* L = nullptr;
  if (L != nullptr) return L;
  L = luaL_newstate();
  luaL_openlibs(L);
  kiv::NewHandleMetatable(L, kiv::CollectHandle);  // +1
  lua_pop(L, 1);
  luaL_dostring(L, "CallBack = function() end");
  void* library = dlopen(KIV_PLUGIN_PATH, RTLD_NOW);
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
  // The source bitmap, in a handle as a host makes it.
  const int i = 2;
  const Geometry& g = kImages[i];
  BitmapBuffer* bitmap =
      new BitmapBuffer(g.width, g.height, StrideOf(g), IMAGE_FORMAT_RGB24, 72, 0, nullptr, false);
  unsigned char* rows = bitmap->Lock(0, g.height);
  std::memcpy(rows, Source(i).data(), BytesOf(g));
  bitmap->Unlock(rows);
  kiv::AttachBuffer(kiv::PushEmptyHandle(L), bitmap);  // +1
  lua_setglobal(L, "b");                               // -1
  return L;
}

void RunCommand(benchmark::State& state, const char* code) {
  lua_State* L = CommandState();
  if (luaL_loadstring(L, code) != 0) {  // +1
    state.SkipWithError(lua_tostring(L, -1));
    lua_pop(L, 1);
    return;
  }
  for (auto _ : state) {
    lua_pushvalue(L, -1);
    if (lua_pcall(L, 0, 0, 0) != 0) {
      state.SkipWithError(lua_tostring(L, -1));
      lua_pop(L, 1);
      break;
    }
    state.PauseTiming();
    lua_gc(L, LUA_GCCOLLECT, 0);
    state.ResumeTiming();
  }
  lua_pop(L, 1);
  SetPixels(state, kImages[2]);
}

void BM_ColorCorrection(benchmark::State& state) {
  RunCommand(state, "local out = ColorCorrection(b, {10, -5, 3}) assert(out)");
}

void BM_GetAutoColor(benchmark::State& state) {
  RunCommand(state, "local t = GetAutoColor(b) assert(t and t[1])");
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int i = 0; i < 3; ++i) b->Arg(i);
  b->Unit(benchmark::kMillisecond)->MinTime(0.2)->UseRealTime();
}

BENCHMARK(BM_Memcpy)->Apply(Sizes);
BENCHMARK(BM_FreshCopyPlain)->Apply(Sizes);
BENCHMARK(BM_FreshCopyHuge)->Apply(Sizes);
BENCHMARK(BM_FreshBitmapCopy)->Apply(Sizes);
BENCHMARK(BM_Apply)->Apply(Sizes);
BENCHMARK(BM_ApplyScalarKernel)->Apply(Sizes);
BENCHMARK(BM_GetBestColor)->Apply(Sizes);
#if defined(__x86_64__)
BENCHMARK(BM_SumAvx2)->Apply(Sizes);
#endif
BENCHMARK(BM_SumPlainLoop)->Apply(Sizes);
BENCHMARK(BM_Estimate)->Apply(Sizes);
BENCHMARK(BM_ColorCorrection)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_GetAutoColor)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();

// Keeps the medians for the summary.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
          !run.error_occurred)
        m_medians[run.run_name.function_name + "/" + run.run_name.args] =
            run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }
  // Median in ns per call, or 0.
  double Median(const std::string& name, int size) const {
    const auto found = m_medians.find(name + "/" + std::to_string(size));
    return found == m_medians.end() ? 0.0 : found->second;
  }

 private:
  std::map<std::string, double> m_medians;
};

struct Target {
  const char* name;
  const char* baseline;
  double limit;  // 0: no target, shown for comparison
};

void PrintSummary(const MedianReporter& medians) {
  const Target targets[] = {
      {"BM_FreshCopyPlain", "BM_Memcpy", 0},    {"BM_FreshCopyHuge", "BM_Memcpy", 0},
      {"BM_FreshBitmapCopy", "BM_Memcpy", 0},   {"BM_Apply", "BM_Memcpy", 1.1},
      {"BM_ApplyScalarKernel", "BM_Memcpy", 0}, {"BM_GetBestColor", "BM_Memcpy", 1.0},
      {"BM_SumAvx2", "BM_Memcpy", 0},           {"BM_SumPlainLoop", "BM_Memcpy", 0},
      {"BM_Estimate", "BM_Memcpy", 2.2},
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
  const double pixels = static_cast<double>(PixelsOf(kImages[2]));
  const double memcpyNs = medians.Median("BM_Memcpy", 2);
  const double freshNs = medians.Median("BM_FreshBitmapCopy", 2);
  const double correction = medians.Median("BM_ColorCorrection", 2);
  const double automatic = medians.Median("BM_GetAutoColor", 2);
  if (correction > 0 && freshNs > 0)
    std::printf("%-22s %-6s %9.3f %9.2f %-20s <= 1.5 %s\n", "ColorCorrection (Lua)", "24MP",
                correction / pixels, correction / freshNs, "BM_FreshBitmapCopy",
                correction / freshNs <= 1.5 ? "met" : "MISSED");
  if (automatic > 0 && memcpyNs > 0)
    std::printf("%-22s %-6s %9.3f %9.2f %-20s <= 2.5 %s\n", "GetAutoColor (Lua)", "24MP",
                automatic / pixels, automatic / memcpyNs, "BM_Memcpy",
                automatic / memcpyNs <= 2.5 ? "met" : "MISSED");
}

// The cancellation probe of the commands makes a semaphore set for this
// process; a host removes it at exit.
void RemoveCancelSet() {
  const int id = semget(ftok(".", getpid()), 1, 0);
  if (id != -1) semctl(id, 0, IPC_RMID);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  bool repetitions = false;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) repetitions = true;
  static char kRepetitions[] = "--benchmark_repetitions=7";
  static char kAggregates[] = "--benchmark_report_aggregates_only=true";
  if (!repetitions) {
    args.push_back(kRepetitions);
    args.push_back(kAggregates);
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary(reporter);
  RemoveCancelSet();
  benchmark::Shutdown();
  return 0;
}
