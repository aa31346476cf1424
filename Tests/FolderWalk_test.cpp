// Paths walked folder by folder: where each one ends, as the kernel resolves
// it (links relative and absolute, chained, looping and dangling, "." and
// ".." after a link, doubled slashes), the folders made on the way, and the
// rule for other users' links in shared folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "TestFiles.h"
#include <kiv/FolderWalk.h>

namespace {

using kivtest::Directory;

// The folder `path` names, as the kernel finds it.
ino_t Inode(const std::string& path) {
  struct stat status;
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_ino;
}

ino_t Inode(int folder) {
  struct stat status;
  EXPECT_EQ(::fstat(folder, &status), 0);
  return status.st_ino;
}

void MakeTree(const Directory& root) {
  ASSERT_EQ(::mkdir((root / "dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root / "dir/sub").c_str(), 0755), 0);
  kivtest::Write(root / "file", "a file");
  char* absolute = ::realpath((root / "dir/sub").c_str(), nullptr);
  ASSERT_NE(absolute, nullptr);
  const struct {
    const char* name;
    std::string text;
  } links[] = {
      {"to-dir", "dir"},    {"to-sub", absolute},  {"chain", "to-dir"},
      {"loop-a", "loop-b"}, {"loop-b", "loop-a"},  {"dangling", "dir/new.png"},
      {"to-file", "file"},  {"empty-end", "dir/"}, {"dir/up", "../dir/sub/.."},
  };
  std::free(absolute);
  for (const auto& link : links) {
    ASSERT_EQ(::symlink(link.text.c_str(), (root / link.name).c_str()), 0) << link.name;
  }
}

TEST(FolderWalkTest, PathsEndWhereTheKernelResolvesThem) {
  Directory root;
  MakeTree(root);
  const struct {
    std::string path;
    int code;
    std::string folder;  // below the root; the name is the path's last one
    std::string name;
  } cases[] = {
      {"dir/x.png", 0, "dir", "x.png"},
      {"to-dir/x.png", 0, "dir", "x.png"},
      {"chain/sub/../x.png", 0, "dir", "x.png"},
      {"to-dir/../file", 0, ".", "file"},
      {"to-sub/x.png", 0, "dir/sub", "x.png"},
      {"dir//sub///./x.png", 0, "dir/sub", "x.png"},
      {"dir/up/x.png", 0, "dir", "x.png"},
      {"dangling", 0, "dir", "new.png"},
      {"to-file", 0, ".", "file"},
      {"chain", 0, ".", "dir"},  // a folder at the end: saving refuses it later
      {"file/x.png", ENOTDIR, "", ""},
      {"to-file/x.png", ENOTDIR, "", ""},
      {"loop-a", ELOOP, "", ""},
      {"loop-a/x.png", ELOOP, "", ""},
      {"missing/x.png", ENOENT, "", ""},
      {"dir/", EISDIR, "", ""},
      {"dir/.", EISDIR, "", ""},
      {"dir/..", EISDIR, "", ""},
      {"empty-end", EISDIR, "", ""},
      {"", ENOENT, "", ""},
  };
  for (const auto& c : cases) {
    kiv::FolderAndName end;
    const std::string path = c.path.empty() ? "" : root / c.path;
    EXPECT_EQ(kiv::WalkToFile(path, &end), c.code) << c.path;
    if (c.code != 0) continue;
    EXPECT_EQ(Inode(end.m_folder), Inode(root / c.folder)) << c.path;
    EXPECT_EQ(end.m_name, c.name) << c.path;
  }
  kiv::FolderAndName end;
  EXPECT_EQ(kiv::WalkToFile("/", &end), EISDIR);
  for (int i = 0; i < 41; ++i) {
    const std::string name = "link" + std::to_string(i);
    ASSERT_EQ(::symlink(i == 40 ? "file" : ("link" + std::to_string(i + 1)).c_str(),
                        (root / name).c_str()),
              0);
  }
  EXPECT_EQ(kiv::WalkToFile(root / "link1", &end), 0);
  EXPECT_EQ(kiv::WalkToFile(root / "link0", &end), ELOOP);
}

TEST(FolderWalkTest, FoldersAreMadeWhereTheyAreMissing) {
  Directory root;
  MakeTree(root);
  const struct {
    std::string path;
    int code;
    std::string made;  // the folder there at the end, below the root
  } cases[] = {
      {"new/a/b", 0, "new/a/b"},
      {"new/a/b", 0, "new/a/b"},
      {"to-dir/new/deeper/", 0, "dir/new/deeper"},
      {"chain/sub/../made", 0, "dir/made"},
      {"to-sub", 0, "dir/sub"},
      {"file/x", ENOTDIR, ""},
      {"to-file", ENOTDIR, ""},
      {"loop-a/x", ELOOP, ""},
      {"dangling/x", EEXIST, ""},  // as mkdir has it: nothing made through a dangling link
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kiv::MakeFolders(root / c.path), c.code) << c.path;
    if (c.code != 0) continue;
    struct stat status;
    ASSERT_EQ(::lstat((root / c.made).c_str(), &status), 0) << c.path;
    EXPECT_TRUE(S_ISDIR(status.st_mode)) << c.path;
  }
}

// The rule holds for the folders made as for the files saved.
TEST(FolderWalkTest, OthersLinksInSharedFoldersAreNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can plant links of other users";
  Directory root;
  ASSERT_EQ(::mkdir((root / "private").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root / "shared").c_str(), 01777), 0);
  ASSERT_EQ(::chmod((root / "shared").c_str(), 01777), 0);
  ASSERT_EQ(::symlink("../private", (root / "shared/theirs").c_str()), 0);
  ASSERT_EQ(::lchown((root / "shared/theirs").c_str(), 4322, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::symlink("../private", (root / "shared/mine").c_str()), 0);
  kiv::FolderAndName end;
  EXPECT_EQ(kiv::MakeFolders(root / "shared/theirs/made"), EACCES);
  EXPECT_EQ(kiv::MakeFolders(root / "shared/theirs"), EACCES);
  EXPECT_EQ(kiv::WalkToFile(root / "shared/theirs/x.png", &end), EACCES);
  EXPECT_EQ(kiv::WalkToFile(root / "shared/theirs", &end), EACCES);
  EXPECT_TRUE(kivtest::NamesIn(root / "private").empty());
  EXPECT_EQ(kiv::MakeFolders(root / "shared/mine/made"), 0);
  EXPECT_EQ(kivtest::NamesIn(root / "private"), std::set<std::string>{"made"});
}

}  // namespace
