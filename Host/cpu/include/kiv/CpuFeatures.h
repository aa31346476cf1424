// The vector instruction sets the kernels may use, and the choice of a
// kernel's path by them. The CPU is probed once, and the sets named in
// KIV_DISABLE_CPU_FEATURES ("avx512,avx2", or "all") are taken out: every
// path gives the same bytes, so turning one off only costs speed, and lets
// a machine run the paths below its best. Header only, for the engine, the
// plug-ins and the host alike; each library that includes it probes once
// for itself.
#ifndef KIV_CPUFEATURES_H
#define KIV_CPUFEATURES_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kiv {

// One bit per instruction set a path may need. The x86 paths are built
// only when KIV_SIMD_X86 is 1 (CMake's KIV_SIMD); otherwise none is ever set.
enum CpuFeature : std::uint32_t {
  kCpuSse2 = 1u << 0,
  // AVX2 and the scalar sets that come with it on every AVX2 CPU: POPCNT,
  // BMI1, BMI2, PCLMUL. The files of this level are built for all five.
  kCpuAvx2 = 1u << 1,
  // PEXT that takes a cycle: it is microcoded, and slow, on AMD parts
  // before family 19h.
  kCpuFastPext = 1u << 2,
  // AVX-512 F, BW and VBMI.
  kCpuAvx512 = 1u << 3,
};

struct CpuFeatureName {
  const char* m_name;
  std::uint32_t m_bits;
};

// The names KIV_DISABLE_CPU_FEATURES takes, highest level first.
const CpuFeatureName kCpuFeatureNames[] = {
    {"avx512", kCpuAvx512}, {"pext", kCpuFastPext}, {"avx2", kCpuAvx2}, {"sse2", kCpuSse2}};
const std::uint32_t kCpuAllFeatures = kCpuAvx512 | kCpuFastPext | kCpuAvx2 | kCpuSse2;

// What this CPU runs, of the sets above.
inline std::uint32_t ProbeCpuFeatures() {
#if KIV_SIMD_X86
  __builtin_cpu_init();
  std::uint32_t features = 0;
  if (__builtin_cpu_supports("sse2")) features |= kCpuSse2;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
      __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
      __builtin_cpu_supports("pclmul"))
    features |= kCpuAvx2;
  if (!__builtin_cpu_is("amdfam15h") && !__builtin_cpu_is("amdfam17h") &&
      __builtin_cpu_supports("bmi2"))
    features |= kCpuFastPext;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vbmi"))
    features |= kCpuAvx512;
  return features;
#else
  return 0;
#endif
}

// The sets a comma-separated list names ("all" names every one); names it
// does not know are passed over, and so is a null list.
inline std::uint32_t CpuFeaturesNamed(const char* list) {
  std::uint32_t named = 0;
  while (list != nullptr && *list != '\0') {
    const char* end = std::strchr(list, ',');
    const std::size_t length = end != nullptr ? std::size_t(end - list) : std::strlen(list);
    if (length == 3 && std::strncmp(list, "all", 3) == 0) named |= kCpuAllFeatures;
    for (const CpuFeatureName& feature : kCpuFeatureNames)
      if (std::strlen(feature.m_name) == length && std::strncmp(list, feature.m_name, length) == 0)
        named |= feature.m_bits;
    list = end != nullptr ? end + 1 : nullptr;
  }
  return named;
}

// The sets the kernels use: the CPU's, less those the environment turns
// off; found at the first call.
inline std::uint32_t CpuFeatures() {
  static const std::uint32_t features =
      ProbeCpuFeatures() & ~CpuFeaturesNamed(std::getenv("KIV_DISABLE_CPU_FEATURES"));
  return features;
}

// One path of a kernel and the sets it needs.
template <class Fn>
struct KernelPath {
  Fn m_fn;
  std::uint32_t m_needs;
};

// The first of `paths` (fastest first, the plain one last, needing nothing)
// that `features` runs. A kernel chooses once, with CpuFeatures(); tests
// choose with each level of CpuLevels().
template <class Fn, std::size_t N>
Fn ChooseKernel(const KernelPath<Fn> (&paths)[N], std::uint32_t features) {
  for (const KernelPath<Fn>& path : paths)
    if ((path.m_needs & ~features) == 0) return path.m_fn;
  return paths[N - 1].m_fn;
}

// `features` and what is left of it as each level is taken off in turn,
// highest first, down to 0: every path a kernel has for this CPU is the
// choice at one of them, the plain path at the last.
inline std::vector<std::uint32_t> CpuLevels(std::uint32_t features) {
  std::vector<std::uint32_t> levels = {features};
  for (const CpuFeatureName& feature : kCpuFeatureNames) {
    if ((features & feature.m_bits) == 0) continue;
    features &= ~feature.m_bits;
    levels.push_back(features);
  }
  return levels;
}

}  // namespace kiv

#endif
