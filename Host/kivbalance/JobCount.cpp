#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <kiv/JobCount.h>

namespace kiv {

namespace {

// Measured with a 12-megapixel JPEG, PNG and PPM: about 2.8 times the
// decoded picture (3 bytes a pixel) and 5 MB for the process. Four times,
// and 32 MB, leave room for progressive JPEGs and parallel encoders.
const std::uint64_t kBytesPerPixel = 3 * 4;
const std::uint64_t kProcessBytes = 32u << 20;

}  // namespace

std::uint64_t WorkerPeakBytes(std::uint64_t pixels) {
  return kProcessBytes + kBytesPerPixel * pixels;
}

unsigned int AvailableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned int>(count);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned int>(online) : 1;
}

std::uint64_t AvailableMemory() {
  std::FILE* file = std::fopen("/proc/meminfo", "re");
  if (file == nullptr) return 0;
  char line[256];
  std::uint64_t bytes = 0;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    unsigned long long kilobytes = 0;
    if (std::sscanf(line, "MemAvailable: %llu kB", &kilobytes) == 1) {
      bytes = kilobytes * 1024;
      break;
    }
  }
  std::fclose(file);
  return bytes;
}

unsigned int DefaultJobs(unsigned int cpus, std::uint64_t memory, std::uint64_t peak) {
  std::uint64_t jobs = cpus > 0 ? cpus : 1;
  if (memory > 0 && peak > 0 && memory / peak < jobs) jobs = memory / peak;
  return jobs > 0 ? static_cast<unsigned int>(jobs) : 1;
}

}  // namespace kiv
