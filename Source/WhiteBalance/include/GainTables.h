// Gains in linear light applied to 8-bit sRGB samples through one 256-entry
// table per channel: the curve, the gain and the rounding folded into one
// lookup a sample.
#ifndef KIV_GAINTABLES_H
#define KIV_GAINTABLES_H

#include <cstddef>
#include <cstdint>

namespace kiv {

// Each code decoded to linear light, multiplied by gain^strength, encoded,
// rounded to nearest and saturated to 0..255; with `keepClipped`, 255 stays
// 255.
void MakeGainTable(double gain, double strength, bool keepClipped, unsigned char table[256]);

// Converts `pixels` pixels of 3 bytes: byte i of each through tables[i].
// `out` may be `in`, but the two must not overlap otherwise. The path is
// chosen once, by CpuFeatures() (CpuFeatures.h).
void ApplyGainTables(const unsigned char* const tables[3], const unsigned char* in,
                     unsigned char* out, std::size_t pixels);

// The kernels themselves, for comparing them: the same bytes from each.
typedef void (*GainTablesFn)(const unsigned char* const tables[3], const unsigned char* in,
                             unsigned char* out, std::size_t pixels);
void ApplyGainTablesScalar(const unsigned char* const tables[3], const unsigned char* in,
                           unsigned char* out, std::size_t pixels);
#if KIV_SIMD_X86
// 64 bytes a step through byte permutes (x86/); needs kCpuAvx512.
void ApplyGainTablesAvx512(const unsigned char* const tables[3], const unsigned char* in,
                           unsigned char* out, std::size_t pixels);
#endif
// The kernel ApplyGainTables runs where the CPU has `features`.
GainTablesFn GainTablesFor(std::uint32_t features);

}  // namespace kiv

#endif
