// The CPU's feature word, the names that turn features off and the choice
// of a kernel's path by them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <kiv/CpuFeatures.h>

namespace {

using kiv::kCpuAllFeatures;
using kiv::kCpuAvx2;
using kiv::kCpuAvx512;
using kiv::kCpuFastPext;
using kiv::kCpuSse2;

TEST(CpuFeatures, NamesTurnOffTheirSetsAlone) {
  const struct {
    const char* list;
    std::uint32_t named;
  } cases[] = {
      {nullptr, 0},
      {"", 0},
      {"all", kCpuAllFeatures},
      {"avx512", kCpuAvx512},
      {"avx512,avx2", kCpuAvx512 | kCpuAvx2},
      {"pext,sse2", kCpuFastPext | kCpuSse2},
      {"sse2,all", kCpuAllFeatures},
      // Unknown names, prefixes, other cases and empty items are passed over.
      {"avx,avx2x,AVX2,,sse2,", kCpuSse2},
      {",", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kiv::CpuFeaturesNamed(c.list), c.named) << (c.list != nullptr ? c.list : "null");
}

int Plain() { return 0; }
int WithSse2() { return 1; }
int WithAvx2() { return 2; }
int WithPext() { return 3; }
int WithAvx512() { return 4; }

TEST(CpuFeatures, TheFirstPathTheFeaturesRunIsChosen) {
  typedef int (*Fn)();
  const kiv::KernelPath<Fn> paths[] = {{WithAvx512, kCpuAvx512 | kCpuAvx2},
                                       {WithPext, kCpuAvx2 | kCpuFastPext},
                                       {WithAvx2, kCpuAvx2},
                                       {WithSse2, kCpuSse2},
                                       {Plain, 0}};
  const struct {
    std::uint32_t features;
    int chosen;
  } cases[] = {
      {kCpuAllFeatures, 4},
      {kCpuAvx512, 0},  // the AVX-512 path needs AVX2 too
      {kCpuAvx512 | kCpuAvx2 | kCpuSse2, 4},
      {kCpuAvx2 | kCpuFastPext, 3},
      {kCpuAvx2 | kCpuSse2, 2},
      {kCpuFastPext | kCpuSse2, 1},
      {0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kiv::ChooseKernel(paths, c.features)(), c.chosen) << c.features;
}

TEST(CpuFeatures, LevelsGoDownToThePlainPath) {
  EXPECT_EQ(kiv::CpuLevels(kCpuAllFeatures),
            (std::vector<std::uint32_t>{kCpuAllFeatures, kCpuAllFeatures & ~kCpuAvx512,
                                        kCpuAvx2 | kCpuSse2, kCpuSse2, 0}));
  EXPECT_EQ(kiv::CpuLevels(kCpuAvx512 | kCpuSse2),
            (std::vector<std::uint32_t>{kCpuAvx512 | kCpuSse2, kCpuSse2, 0}));
  EXPECT_EQ(kiv::CpuLevels(0), std::vector<std::uint32_t>{0});
}

TEST(CpuFeatures, TheProbeFindsWhatTheBuildHasKernelsFor) {
#if KIV_SIMD_X86
  // Part of x86-64.
  EXPECT_NE(kiv::ProbeCpuFeatures() & kCpuSse2, 0u);
#else
  EXPECT_EQ(kiv::ProbeCpuFeatures(), 0u);
#endif
}

// The only case that asks for the word the kernels use, which is found at
// the first call.
TEST(CpuFeatures, TheEnvironmentIsReadOnce) {
  ASSERT_EQ(setenv("KIV_DISABLE_CPU_FEATURES", "avx512,avx2", 1), 0);
  const std::uint32_t features = kiv::CpuFeatures();
  EXPECT_EQ(features, kiv::ProbeCpuFeatures() & (kCpuFastPext | kCpuSse2));
  ASSERT_EQ(setenv("KIV_DISABLE_CPU_FEATURES", "all", 1), 0);
  EXPECT_EQ(kiv::CpuFeatures(), features);
}

}  // namespace
