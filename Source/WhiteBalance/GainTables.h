// Gains in linear light applied to 8-bit sRGB samples through one 256-entry
// table per channel: the curve, the gain and the rounding folded into one
// lookup a sample.
#ifndef KIV_GAINTABLES_H
#define KIV_GAINTABLES_H

#include <cstddef>

namespace kiv {

// Each code decoded to linear light, multiplied by gain^strength, encoded,
// rounded to nearest and saturated to 0..255; with `keepClipped`, 255 stays
// 255.
void MakeGainTable(double gain, double strength, bool keepClipped, unsigned char table[256]);

// Converts `pixels` pixels of 3 bytes: byte i of each through tables[i].
// `out` may be `in`, but the two must not overlap otherwise. The fastest
// kernel this CPU runs, chosen once.
void ApplyGainTables(const unsigned char* const tables[3], const unsigned char* in,
                     unsigned char* out, std::size_t pixels);

// The kernels themselves, for comparing them: the same bytes from each.
typedef void (*GainTablesFn)(const unsigned char* const tables[3], const unsigned char* in,
                             unsigned char* out, std::size_t pixels);
void ApplyGainTablesScalar(const unsigned char* const tables[3], const unsigned char* in,
                           unsigned char* out, std::size_t pixels);
#if defined(__x86_64__)
// 64 bytes a step through byte permutes; needs AVX-512 VBMI.
void ApplyGainTablesVbmi(const unsigned char* const tables[3], const unsigned char* in,
                         unsigned char* out, std::size_t pixels);
#endif
// The kernels this CPU can run, fastest first; the array ends with null.
const GainTablesFn* UsableGainTables();

}  // namespace kiv

#endif
