#include <gtest/gtest.h>

#include <kiv/Progress.h>

namespace kiv {
namespace {

// Skipped and cancelled photos are no work done: they neither count as
// done nor raise the rate, and the time left is for the photos still to
// come at the rate of those balanced.
TEST(Progress, OnlyBalancedPhotosCountAsWorkDone) {
  Progress progress(true);
  progress.Begin("balancing", 10);
  for (int i = 0; i < 3; ++i) progress.Photo(PhotoStatus::kSkipped, "skipped");
  progress.Photo(PhotoStatus::kCancelled, "cancelled");
  progress.Photo(PhotoStatus::kFailed, "failed");
  EXPECT_EQ(progress.Line(2), "balancing: 0 of 7 done, 1 failed, 0.0 photos/s, ? left");
  progress.Photo(PhotoStatus::kOk, "ok");
  progress.Photo(PhotoStatus::kOk, "ok");
  // 2 balanced in 4 s; 3 of the 10 still to come.
  EXPECT_EQ(progress.Line(4), "balancing: 2 of 7 done, 1 failed, 0.5 photos/s, 0:06 left");
}

}  // namespace
}  // namespace kiv
