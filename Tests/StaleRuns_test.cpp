#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "TestFiles.h"
#include <kiv/StaleRuns.h>

namespace kiv {
namespace {

// Runs start while others clear what dead runs left in the same temporary
// folder: a folder just made, not locked yet, may be taken for a dead run's
// and removed, and the new run must then make another, not fail.
TEST(StaleRuns, RunsStartWhileOthersClearDeadOnes) {
  kivtest::Directory temporary;
  const std::string folder = temporary / "";
  std::atomic<bool> done(false);
  std::thread clearing([&] {
    while (!done) RemoveStaleRuns(folder);
  });
  int failures = 0;
  std::string error;
  for (int run = 0; run < 1000; ++run) {
    std::string path;
    const int fd = MakeRunFolder(folder, &path, &error);
    if (fd < 0) {
      ++failures;
      continue;
    }
    close(fd);
    rmdir(path.c_str());
  }
  done = true;
  clearing.join();
  EXPECT_EQ(failures, 0) << error;
}

}  // namespace
}  // namespace kiv
