// How many photos to do at once when -j is not given.
#ifndef KIV_KIVBALANCE_JOBCOUNT_H
#define KIV_KIVBALANCE_JOBCOUNT_H

#include <cstdint>
#include <string>

namespace kiv {

// What one worker is expected to use at its peak for a photo of that many
// pixels: the decoded picture, its corrected copy, the decoder's and the
// encoder's working memory, and the process itself. A photo too large for a
// worker to load costs only the process: kivhost refuses it from its header.
std::uint64_t WorkerPeakBytes(std::uint64_t pixels);

// What the control groups this process is in allow it, read from the
// cgroup v2 hierarchy and the v1 controllers mounted below `root` ("" for
// the running system; tests give a folder with proc/self/ and the mounts).
struct CgroupLimits {
  // CPUs of the tightest quota (cpu.max, cpu.cfs_quota_us), rounded up;
  // 0 when none is set.
  unsigned int m_cpus = 0;
  // Whether a memory limit (memory.max, memory.limit_in_bytes) is set; then
  // `m_memory` is the least that any group on the way up may still take:
  // its limit less what it uses, page cache that can be dropped not counted.
  bool m_memoryLimited = false;
  std::uint64_t m_memory = 0;
};
CgroupLimits ReadCgroupLimits(const std::string& root);

// The CPUs this process may run on: its affinity, lowered to its control
// groups' quota.
unsigned int AvailableCpus();

// The memory this process may still take in bytes: MemAvailable of
// /proc/meminfo, lowered to what its control groups allow; 0 when neither
// can be read, at least 1 otherwise.
std::uint64_t AvailableMemory();

// The CPU count, lowered so that that many workers at `peak` bytes each fit
// in `memory` (0: unknown, no limit); at least 1.
unsigned int DefaultJobs(unsigned int cpus, std::uint64_t memory, std::uint64_t peak);

}  // namespace kiv

#endif
