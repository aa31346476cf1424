// Undoing the filter of a PNG row, for the fast reader: the defining loop
// and a vector path, the same bytes from each.
#ifndef KIV_IMAGEFILE_PNGUNFILTER_H
#define KIV_IMAGEFILE_PNGUNFILTER_H

#include <cstddef>
#include <cstdint>

namespace kiv {

// Bytes past the end of each row that unfiltering may read or write.
const std::size_t kRowSlack = 8;

// The bytes of `filtered` (`bytes` of them, pixels of `step`) with the
// filter `type` undone, into `row`, after `previous` (all zeros for the
// first row); false on an unknown filter. `filtered`, `previous` and `row`
// have kRowSlack bytes to spare after `bytes`. The path is chosen once, by
// CpuFeatures() (CpuFeatures.h).
bool Unfilter(unsigned int type, const unsigned char* filtered, const unsigned char* previous,
              std::size_t bytes, std::size_t step, unsigned char* row);

typedef bool (*UnfilterFn)(unsigned int type, const unsigned char* filtered,
                           const unsigned char* previous, std::size_t bytes, std::size_t step,
                           unsigned char* row);
// The defining loop. The first pixel, which has nothing on its left, goes
// first. The image data is only read, so that its pages are never written
// back.
bool UnfilterPlain(unsigned int type, const unsigned char* filtered, const unsigned char* previous,
                   std::size_t bytes, std::size_t step, unsigned char* row);
#if KIV_SIMD_X86
// In x86/; needs kCpuSse2.
bool UnfilterSse2(unsigned int type, const unsigned char* filtered, const unsigned char* previous,
                  std::size_t bytes, std::size_t step, unsigned char* row);
#endif
// The path Unfilter takes where the CPU has `features`.
UnfilterFn UnfilterFor(std::uint32_t features);

}  // namespace kiv

#endif
