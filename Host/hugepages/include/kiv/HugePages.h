// Asking for transparent huge pages on a fresh block, for the bitmap library
// and the colour engine alike; a header only.
#ifndef KIV_HOST_HUGEPAGES_H
#define KIV_HOST_HUGEPAGES_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace kiv {

// From this size on, a block written once from end to end saves most of the
// page faults of that first touch on huge pages.
constexpr std::size_t kHugePageThreshold = std::size_t(4) << 20;

// Advises huge pages for the whole pages inside `block` (null is fine) when
// it holds at least `threshold` bytes; a hint, so its failure is ignored.
inline void AdviseHugePages(void* block, std::size_t size,
                            std::size_t threshold = kHugePageThreshold) {
  if (block == nullptr || size < threshold) return;
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace kiv

#endif
