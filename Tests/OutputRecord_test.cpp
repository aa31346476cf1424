#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "TestFiles.h"
#include <kiv/OutputRecord.h>

namespace kiv {
namespace {

std::string Folder(const kivtest::Directory& directory) {
  char here[4096];
  return std::string(getcwd(here, sizeof here)) + "/" + (directory / "");
}

// Shards into one output folder record their outputs at the same time: no
// shard's names may be lost to another's write, and the record is the one
// a single run would write.
TEST(OutputRecord, ShardsRecordingAtOnceLoseNothing) {
  kivtest::Directory directory;
  const std::string folder = Folder(directory);
  const int kShards = 6, kRounds = 8;
  std::vector<pid_t> children;
  for (int shard = 0; shard < kShards; ++shard) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int round = 0; round < kRounds; ++round) {
        std::string error;
        const std::string name = "s" + std::to_string(shard) + "-" + std::to_string(round) + ".jpg";
        if (!RecordOutputs({folder + name}, &error)) _exit(1);
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> names;
  for (int shard = 0; shard < kShards; ++shard) {
    for (int round = 0; round < kRounds; ++round) {
      names.insert("s" + std::to_string(shard) + "-" + std::to_string(round) + ".jpg");
    }
  }
  std::string whole;
  for (const std::string& name : names) whole += name + "\n";
  EXPECT_EQ(RecordedOutputs(folder), names);
  EXPECT_EQ(kivtest::Read(directory / kOutputRecordName), whole);
}

}  // namespace
}  // namespace kiv
