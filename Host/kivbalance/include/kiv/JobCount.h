// How many photos to do at once when -j is not given.
#ifndef KIV_KIVBALANCE_JOBCOUNT_H
#define KIV_KIVBALANCE_JOBCOUNT_H

#include <cstdint>

namespace kiv {

// What one worker is expected to use at its peak for a photo of that many
// pixels: the decoded picture, its corrected copy, the decoder's and the
// encoder's working memory, and the process itself.
std::uint64_t WorkerPeakBytes(std::uint64_t pixels);

// The CPUs this process may run on.
unsigned int AvailableCpus();

// MemAvailable of /proc/meminfo in bytes; 0 when it cannot be read.
std::uint64_t AvailableMemory();

// The CPU count, lowered so that that many workers at `peak` bytes each fit
// in `memory` (0: unknown, no limit); at least 1.
unsigned int DefaultJobs(unsigned int cpus, std::uint64_t memory, std::uint64_t peak);

}  // namespace kiv

#endif
