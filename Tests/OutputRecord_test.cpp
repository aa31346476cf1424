#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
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
  std::string problem;
  EXPECT_EQ(RecordedOutputs(folder, &problem), names);
  EXPECT_EQ(kivtest::Read(directory / kOutputRecordName), whole);
}

// The record is read only as a regular file that the runner or the folder's
// owner may have written, and only up to 16 MB: anything else that stands
// there (a FIFO that would block the walk, a link to a device that never
// ends, another user's file) lists nothing, and says why.
TEST(OutputRecord, OnlyARegularFileOfOursIsRead) {
  kivtest::Directory directory;
  const std::string folder = Folder(directory);
  const std::string record = folder + kOutputRecordName;
  const struct {
    const char* label;
    std::function<void()> make;
    std::string problem;  // after "'<record>' is not read: "
  } cases[] = {
      {"ours", [&] { kivtest::Write(record, "a.png\nb.png\n"); }, ""},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(record.c_str(), 0644), 0); }, "not a regular file"},
      {"link", [&] { ASSERT_EQ(symlink("/dev/zero", record.c_str()), 0); }, "a link"},
      {"too large",
       [&] {
         ASSERT_EQ(truncate((kivtest::Write(record, ""), record).c_str(), (16 << 20) + 1), 0);
       },
       "larger than 16 MB"},
      {"another user's",
       [&] {
         kivtest::Write(record, "a.png\n");
         if (geteuid() == 0) {
           ASSERT_EQ(chown(record.c_str(), 4322, 4322), 0);
         }
       },
       geteuid() == 0 ? "another user's" : ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    unlink(record.c_str());
    c.make();
    std::string problem = "stale";
    const std::set<std::string> names = RecordedOutputs(folder, &problem);
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "");
      EXPECT_FALSE(names.empty());
    } else {
      EXPECT_EQ(problem, "'" + folder + "/" + kOutputRecordName + "' is not read: " + c.problem);
      EXPECT_TRUE(names.empty());
    }
  }
  unlink(record.c_str());
  std::string problem = "stale";
  EXPECT_TRUE(RecordedOutputs(folder, &problem).empty());
  EXPECT_EQ(problem, "");
}

}  // namespace
}  // namespace kiv
