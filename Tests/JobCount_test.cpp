/*
 * Checks how many parallel jobs are chosen from the CPUs, the available memory and the peak need
 * of one worker, and how control group limits are read. The arithmetic tests pass their figures
 * straight to DefaultJobs. The limits test writes each case's small copy of the proc and cgroup
 * files below a scratch directory, has ReadCgroupLimits read from that root, and compares the CPU
 * count, the limited flag and the bytes left.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "TestFiles.h"
#include <kiv/BitmapBuffer.h>
#include <kiv/JobCount.h>

namespace kiv {
namespace {

// 64 bits are needed here: 2 * kGiB is 2147483648, one more than a 32-bit int can hold.
const std::uint64_t kMiB = std::uint64_t(1) << 20;
const std::uint64_t kGiB = std::uint64_t(1) << 30;

TEST(JobCount, CpusLoweredToWhatTheMemoryHolds) {
  const std::uint64_t peak = WorkerPeakBytes(12000000);
  // The peak must exceed twice the RGB size of the picture, here 72000000 bytes for 12 million
  // pixels.
  EXPECT_GT(peak, 12000000u * 3 * 2);
  // A memory figure of 0 sets no bound, so the CPU count stands.
  EXPECT_EQ(DefaultJobs(16, 0, peak), 16u);
  EXPECT_EQ(DefaultJobs(16, 100 * peak, peak), 16u);
  // Room for five and a half workers is rounded down to 5.
  EXPECT_EQ(DefaultJobs(16, 5 * peak + peak / 2, peak), 5u);
  // One job is the floor, even when memory holds only half a worker or the CPU count is 0.
  EXPECT_EQ(DefaultJobs(16, peak / 2, peak), 1u);
  EXPECT_EQ(DefaultJobs(0, 0, peak), 1u);
  // These two ask the real machine, so only lower bounds can be checked.
  EXPECT_GE(AvailableCpus(), 1u);
  EXPECT_GT(AvailableMemory(), 0u);
}

// A header that claims more than a worker may load (a 45-byte PNG can say
// 65535 x 65535) is refused by its worker at once: it must not weigh on the
// job count, while the largest picture a worker loads weighs in full.
TEST(JobCount, PhotoBeyondTheWorkersLimitCostsOnlyTheProcess) {
  // At three bytes a pixel, this is the largest pixel count that fits the bitmap limit.
  const std::uint64_t loadable = kMaxBitmapBytes / 3;
  EXPECT_EQ(DefaultJobs(16, 8 * kGiB, WorkerPeakBytes(65535ull * 65535)), 16u);
  // A single pixel past the limit drops the estimate to that of an empty picture.
  EXPECT_EQ(WorkerPeakBytes(loadable + 1), WorkerPeakBytes(0));
  EXPECT_GT(WorkerPeakBytes(loadable), 3 * loadable);
  EXPECT_EQ(DefaultJobs(16, 8 * kGiB, WorkerPeakBytes(loadable)), 1u);
}

// Files below a scratch root: path (relative to it) -> contents.
using Tree = std::map<std::string, std::string>;

// Creates the parents from left to right, since mkdir makes one level at a time: proc, then
// proc/self, for proc/self/cgroup. The result of mkdir is ignored because files of one tree share
// directories, and the later calls find them already there.
void MakeTree(const kivtest::Directory& root, const Tree& tree) {
  for (const auto& [path, contents] : tree) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      mkdir((root / path.substr(0, slash)).c_str(), 0755);
    }
    kivtest::Write(root / path, contents);
  }
}

// In each line the fourth field is the part of the hierarchy that is mounted and the fifth is the
// mount point. The file system type follows the lone dash, and the number of optional fields
// before the dash varies: none in the first line, one in the second.
const char kMountsV2[] =
    "25 1 0:23 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n"
    "26 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
const char kMountsV1[] =
    "30 25 0:26 / /sys/fs/cgroup/memory rw,nosuid shared:9 - cgroup cgroup rw,memory\n"
    "31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:10 - cgroup cgroup rw,cpu,cpuacct\n"
    "32 25 0:28 / /sys/fs/cgroup/unified rw,nosuid shared:11 - cgroup2 cgroup2 rw\n";

struct LimitsCase {
  const char* name;
  Tree tree;
  // Zero means that no CPU limit was found.
  unsigned int cpus;
  // Kept apart from the byte count because 0 bytes can also mean a limit that is used up, as in
  // the case using more than its limit.
  bool memoryLimited;
  std::uint64_t memory;
};

TEST(JobCount, CgroupLimits) {
  // The prefixes repeat the mount points of the tables above without the leading slash, as tree
  // paths are relative to the scratch root.
  const std::string v2 = "sys/fs/cgroup/";
  const std::string mem = "sys/fs/cgroup/memory/";
  const std::string cpu = "sys/fs/cgroup/cpu,cpuacct/";
  // CPUs are quota over period, rounded up: 150000 / 100000 gives 2, which beats the parent's 4.
  // Memory is the limit less usage plus inactive file cache: 1536 - 1024 + 256 = 768 MiB. Usage
  // above the limit gives 0 instead of wrapping round, and a missing usage file counts as nothing
  // used. The v1 value 9223372036854771712 stands for no limit. In mountinfo a space is written as
  // \040, so that case's files lie under "cg two".
  const LimitsCase cases[] = {
      {"no control groups at all", {}, 0, false, 0},
      {"v2, no limits set",
       {{"proc/self/cgroup", "0::/user.slice/run\n"},
        {"proc/self/mountinfo", kMountsV2},
        {v2 + "user.slice/run/memory.max", "max\n"},
        {v2 + "user.slice/run/cpu.max", "max 100000\n"}},
       0,
       false,
       0},
      // The tighter of the two levels wins; the page cache that can be
      // dropped does not count as used.
      {"v2, limits on the group and its parent",
       {{"proc/self/cgroup", "0::/user.slice/run\n"},
        {"proc/self/mountinfo", kMountsV2},
        {v2 + "user.slice/run/memory.max", "max\n"},
        {v2 + "user.slice/run/cpu.max", "150000 100000\n"},
        {v2 + "user.slice/memory.max", std::to_string(1536 * kMiB) + "\n"},
        {v2 + "user.slice/memory.current", std::to_string(kGiB) + "\n"},
        {v2 + "user.slice/memory.stat",
         "anon 1\ninactive_file " + std::to_string(256 * kMiB) + "\nactive_file 3\n"},
        {v2 + "user.slice/cpu.max", "400000 100000\n"}},
       2,
       true,
       768 * kMiB},
      {"v2, using more than the limit",
       {{"proc/self/cgroup", "0::/job\n"},
        {"proc/self/mountinfo", kMountsV2},
        {v2 + "job/memory.max", std::to_string(kGiB) + "\n"},
        {v2 + "job/memory.current", std::to_string(2 * kGiB) + "\n"}},
       0,
       true,
       0},
      // A container's own cgroup namespace: the group is the mount's top.
      {"v2 in a cgroup namespace",
       {{"proc/self/cgroup", "0::/\n"},
        {"proc/self/mountinfo", kMountsV2},
        {v2 + "memory.max", std::to_string(2 * kGiB) + "\n"},
        {v2 + "memory.current", std::to_string(512 * kMiB) + "\n"},
        {v2 + "cpu.max", "50000 100000\n"}},
       1,
       true,
       1536 * kMiB},
      {"v1 controllers beside an empty unified hierarchy",
       {{"proc/self/cgroup", "4:memory:/docker/abc\n2:cpu,cpuacct:/docker/abc\n0::/\n"},
        {"proc/self/mountinfo", kMountsV1},
        {mem + "docker/abc/memory.limit_in_bytes", std::to_string(2 * kGiB) + "\n"},
        {mem + "docker/abc/memory.usage_in_bytes", std::to_string(kGiB) + "\n"},
        {mem + "docker/abc/memory.stat",
         "cache 5\ntotal_inactive_file " + std::to_string(512 * kMiB) + "\n"},
        {mem + "memory.limit_in_bytes", "9223372036854771712\n"},
        {cpu + "docker/abc/cpu.cfs_quota_us", "250000\n"},
        {cpu + "docker/abc/cpu.cfs_period_us", "100000\n"},
        {cpu + "cpu.cfs_quota_us", "-1\n"},
        {cpu + "cpu.cfs_period_us", "100000\n"}},
       3,
       true,
       1536 * kMiB},
      // The mount shows only the group's own part of the hierarchy; the
      // limit above it is told by memory.stat.
      {"v1 mounted at the group, a limit above it",
       {{"proc/self/cgroup", "4:memory:/kubepods/pod1/c1\n"},
        {"proc/self/mountinfo",
         "30 25 0:26 /kubepods/pod1/c1 /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n"},
        {mem + "memory.limit_in_bytes", "9223372036854771712\n"},
        {mem + "memory.usage_in_bytes", std::to_string(100 * kMiB) + "\n"},
        {mem + "memory.stat", "hierarchical_memory_limit " + std::to_string(kGiB) + "\n"}},
       0,
       true,
       924 * kMiB},
      {"v1, no limits set",
       {{"proc/self/cgroup", "4:memory:/\n2:cpu,cpuacct:/\n"},
        {"proc/self/mountinfo", kMountsV1},
        {mem + "memory.limit_in_bytes", "9223372036854771712\n"},
        {mem + "memory.usage_in_bytes", "4096\n"},
        {cpu + "cpu.cfs_quota_us", "-1\n"},
        {cpu + "cpu.cfs_period_us", "100000\n"}},
       0,
       false,
       0},
      {"a mount point with a space in it",
       {{"proc/self/cgroup", "0::/a\n"},
        {"proc/self/mountinfo", "25 1 0:23 / /cg\\040two rw - cgroup2 none rw\n"},
        {"cg two/a/memory.max", std::to_string(kGiB) + "\n"}},
       0,
       true,
       kGiB},
  };
  for (const LimitsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case keeps files of an earlier tree from being read as limits of this
    // one.
    kivtest::Directory root;
    MakeTree(root, c.tree);
    const CgroupLimits limits = ReadCgroupLimits(root / "");
    EXPECT_EQ(limits.m_cpus, c.cpus);
    EXPECT_EQ(limits.m_memoryLimited, c.memoryLimited);
    EXPECT_EQ(limits.m_memory, c.memory);
  }
}

}  // namespace
}  // namespace kiv
