#include <gtest/gtest.h>

#include <kiv/JobCount.h>

namespace kiv {
namespace {

TEST(JobCount, CpusLoweredToWhatTheMemoryHolds) {
  const std::uint64_t peak = WorkerPeakBytes(12000000);
  EXPECT_GT(peak, 12000000u * 3 * 2);
  EXPECT_EQ(DefaultJobs(16, 0, peak), 16u);
  EXPECT_EQ(DefaultJobs(16, 100 * peak, peak), 16u);
  EXPECT_EQ(DefaultJobs(16, 5 * peak + peak / 2, peak), 5u);
  EXPECT_EQ(DefaultJobs(16, peak / 2, peak), 1u);
  EXPECT_EQ(DefaultJobs(0, 0, peak), 1u);
  EXPECT_GE(AvailableCpus(), 1u);
  EXPECT_GT(AvailableMemory(), 0u);
}

}  // namespace
}  // namespace kiv
