// Files that take their target's place only when complete: what is left in
// the directory after commits, failures, removals and SIGKILL, permission
// bits, links and long names, with and without unnamed temporary files.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "TestFiles.h"
#include <kiv/AtomicFile.h>

namespace {

using kivtest::Directory;
using kivtest::Read;
using kivtest::Write;

mode_t Mode(const std::string& path) {
  struct stat status;
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

bool Save(const std::string& path, const std::string& bytes, bool unnamed,
          std::string* error = nullptr, bool replaceReadOnly = false) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  kiv::AtomicFile file;
  file.ReplaceReadOnly(replaceReadOnly);
  if (!file.Open(path.c_str(), error, unnamed)) return false;
  if (::write(file.Descriptor(), bytes.data(), bytes.size()) !=
      static_cast<ssize_t>(bytes.size())) {
    return false;
  }
  return file.Commit(error);
}

class AtomicFileTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Unnamed, AtomicFileTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Unnamed" : "Named";
                         });

TEST_P(AtomicFileTest, NewAndReplacedFilesLeaveNothingElse) {
  Directory directory;
  ASSERT_TRUE(Save(directory / "a.png", "first", GetParam()));
  ASSERT_TRUE(Save(directory / "a.png", "second", GetParam()));
  EXPECT_EQ(Read(directory / "a.png"), "second");
  EXPECT_EQ(directory.Names(), std::set<std::string>{"a.png"});
}

TEST_P(AtomicFileTest, AbandonedFilesLeaveTheOldOne) {
  Directory directory;
  Write(directory / "a.png", "old");
  {
    kiv::AtomicFile file;
    std::string error;
    ASSERT_TRUE(file.Open((directory / "a.png").c_str(), &error, GetParam())) << error;
    ASSERT_EQ(::write(file.Descriptor(), "new", 3), 3);
  }
  EXPECT_EQ(Read(directory / "a.png"), "old");
  EXPECT_EQ(directory.Names(), std::set<std::string>{"a.png"});
}

TEST_P(AtomicFileTest, PermissionBitsStay) {
  Directory directory;
  for (mode_t mode : {0600, 0640, 0755, 0444}) {
    Write(directory / "a.png", "old");
    ASSERT_EQ(::chmod((directory / "a.png").c_str(), mode), 0);
    ASSERT_TRUE(Save(directory / "a.png", "new", GetParam(), nullptr, true));
    EXPECT_EQ(Mode(directory / "a.png"), mode);
  }
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(Save(directory / "fresh.png", "new", GetParam()));
  ::umask(mask);
  EXPECT_EQ(Mode(directory / "fresh.png"), 0644u);
}

// Where the system lets the saver give files away (as root), a replaced
// file keeps its owner and group: a user's private photo saved over by root
// stays the user's.
TEST_P(AtomicFileTest, OwnerStaysWherePossible) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give files away";
  Directory directory;
  Write(directory / "a.png", "old");
  ASSERT_EQ(::chown((directory / "a.png").c_str(), 4321, 4322), 0);
  ASSERT_EQ(::chmod((directory / "a.png").c_str(), 0600), 0);
  ASSERT_TRUE(Save(directory / "a.png", "new", GetParam()));
  struct stat status;
  ASSERT_EQ(::stat((directory / "a.png").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 4321u);
  EXPECT_EQ(status.st_gid, 4322u);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// A saver that may not give the file its old group leaves it in its own
// group, without the old group's permission bits: members of the saver's
// group must not gain what the old group had.
TEST_P(AtomicFileTest, GroupBitsGoWithAGroupThatCannotStay) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make files of a group the saver is not in";
  const uid_t nobody = 65534;
  Directory directory;
  ASSERT_EQ(::chown((directory / "").c_str(), nobody, nobody), 0);
  Write(directory / "a.png", "old");
  ASSERT_EQ(::chown((directory / "a.png").c_str(), nobody, 4322), 0);
  ASSERT_EQ(::chmod((directory / "a.png").c_str(), 0664), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) _exit(2);
    // The checkout's folders may be closed to that user: nothing to try then.
    if (::access((directory / "a.png").c_str(), W_OK) != 0) _exit(77);
    _exit(Save(directory / "a.png", "new", GetParam()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the test folder is closed to user " << nobody;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  struct stat saved;
  ASSERT_EQ(::stat((directory / "a.png").c_str(), &saved), 0);
  EXPECT_EQ(Read(directory / "a.png"), "new");
  EXPECT_EQ(saved.st_uid, nobody);
  EXPECT_EQ(saved.st_gid, nobody);
  EXPECT_EQ(saved.st_mode & 07777, 0604u);
}

TEST_P(AtomicFileTest, LinksAreFollowedAndKept) {
  Directory directory;
  ASSERT_EQ(::mkdir((directory / "real").c_str(), 0755), 0);
  Write(directory / "real/target.png", "old");
  ASSERT_EQ(::chmod((directory / "real/target.png").c_str(), 0600), 0);
  // A relative link to a relative link: each resolves from its own directory.
  ASSERT_EQ(::symlink("real/target.png", (directory / "inner.png").c_str()), 0);
  ASSERT_EQ(::symlink("inner.png", (directory / "outer.png").c_str()), 0);
  ASSERT_TRUE(Save(directory / "outer.png", "new", GetParam()));
  struct stat status;
  ASSERT_EQ(::lstat((directory / "outer.png").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  ASSERT_EQ(::lstat((directory / "inner.png").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(Read(directory / "real/target.png"), "new");
  EXPECT_EQ(Mode(directory / "real/target.png"), 0600u);
  EXPECT_EQ(directory.Names(), (std::set<std::string>{"inner.png", "outer.png", "real"}));

  // A dangling link gets its target made.
  ASSERT_EQ(::symlink("real/later.png", (directory / "dangling.png").c_str()), 0);
  ASSERT_TRUE(Save(directory / "dangling.png", "made", GetParam()));
  EXPECT_EQ(Read(directory / "real/later.png"), "made");

  ASSERT_EQ(::symlink("loop.png", (directory / "loop.png").c_str()), 0);
  std::string error;
  EXPECT_FALSE(Save(directory / "loop.png", "never", GetParam(), &error));
  EXPECT_EQ(error,
            "cannot save '" + directory / "loop.png" + "': Too many levels of symbolic links");
}

TEST_P(AtomicFileTest, AnyValidNameWorks) {
  Directory directory;
  // 252 characters and the longest name the system takes, 255.
  for (std::size_t length : {252, 255}) {
    const std::string name = std::string(length - 4, 'n') + ".png";
    ASSERT_TRUE(Save(directory / name, "new", GetParam())) << length;
    ASSERT_TRUE(Save(directory / name, "again", GetParam())) << length;
    EXPECT_EQ(Read(directory / name), "again");
    EXPECT_EQ(directory.Names(), std::set<std::string>{name});
    ASSERT_EQ(::unlink((directory / name).c_str()), 0);
  }
  for (const char* odd : {" space.png", "-dash.png", "new\nline.png", ".hidden.png"}) {
    ASSERT_TRUE(Save(directory / odd, "odd", GetParam())) << odd;
    EXPECT_EQ(Read(directory / odd), "odd");
  }
}

TEST_P(AtomicFileTest, SquattedNamesDoNotInterfere) {
  Directory directory;
  Write(directory / "a.png", "old");
  // Names a guessing squatter might take: links to a file it wants written
  // over and files in the way. None of them is touched.
  Write(directory / "victim", "victim");
  for (int i = 0; i < 20; ++i) {
    const std::string suffix = std::to_string(::getpid()) + "-" + std::to_string(i);
    ASSERT_EQ(::symlink("victim", (directory / ("a.png.tmp" + suffix)).c_str()), 0);
    Write(directory / (".kivsave-" + suffix), "squat");
  }
  const std::set<std::string> before = directory.Names();
  ASSERT_TRUE(Save(directory / "a.png", "new", GetParam()));
  EXPECT_EQ(Read(directory / "a.png"), "new");
  EXPECT_EQ(Read(directory / "victim"), "victim");
  EXPECT_EQ(directory.Names(), before);
}

TEST_P(AtomicFileTest, FailuresSayWhatAndWhere) {
  Directory directory;
  std::string error;
  EXPECT_FALSE(Save(directory / "none/a.png", "x", GetParam(), &error));
  EXPECT_EQ(error, "cannot save '" + directory / "none/a.png" + "': No such file or directory");
  ASSERT_EQ(::mkdir((directory / "dir.png").c_str(), 0755), 0);
  EXPECT_FALSE(Save(directory / "dir.png", "x", GetParam(), &error));
  EXPECT_EQ(error, "cannot save '" + directory / "dir.png" + "': Is a directory");
  EXPECT_EQ(directory.Names(), std::set<std::string>{"dir.png"});
}

// A file without write permission is replaced only when asked: saving
// never writes into it, so nothing else would stop it.
TEST_P(AtomicFileTest, ReadOnlyFilesStayUnlessAsked) {
  Directory directory;
  for (mode_t mode : {0444, 0400, 0555}) {
    Write(directory / "a.png", "old");
    ASSERT_EQ(::chmod((directory / "a.png").c_str(), mode), 0);
    std::string error;
    EXPECT_FALSE(Save(directory / "a.png", "new", GetParam(), &error)) << mode;
    EXPECT_EQ(error, "cannot save '" + directory / "a.png" + "': read-only file");
    EXPECT_EQ(Read(directory / "a.png"), "old");
    EXPECT_TRUE(Save(directory / "a.png", "new", GetParam(), &error, true)) << error;
    EXPECT_EQ(Read(directory / "a.png"), "new");
    EXPECT_EQ(directory.Names(), std::set<std::string>{"a.png"});
  }
}

// A device or a FIFO, at the path or at the end of its link, is refused
// and left as it was. The device is one of the test's own (the null device's
// numbers), so that a failing run harms no system file.
TEST_P(AtomicFileTest, OnlyRegularFilesAreReplaced) {
  Directory directory;
  std::set<std::string> names = {"fifo.png", "to-fifo.png"};
  ASSERT_EQ(::mkfifo((directory / "fifo.png").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("fifo.png", (directory / "to-fifo.png").c_str()), 0);
  if (::mknod((directory / "device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    ASSERT_EQ(::symlink("device", (directory / "to-device.png").c_str()), 0);
    names.insert({"device", "to-device.png"});
  }
  for (const std::string& name : names) {
    if (name == "device") continue;
    std::string error;
    EXPECT_FALSE(Save(directory / name, "x", GetParam(), &error)) << name;
    EXPECT_EQ(error, "cannot save '" + directory / name + "': not a regular file");
  }
  struct stat status;
  ASSERT_EQ(::lstat((directory / "fifo.png").c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  if (names.count("device") != 0) {
    ASSERT_EQ(::lstat((directory / "device").c_str(), &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode));
  }
  EXPECT_EQ(directory.Names(), names);
}

// As the kernel's protected links have it: in a sticky folder that anyone
// may write, another user's link is not followed, the saver's own and the
// folder owner's are; a folder without the sticky bit follows any link.
// The same for a link to a folder in the path's folder part, met first or
// through another link, whatever the system's own setting.
TEST_P(AtomicFileTest, OthersLinksInSharedFoldersAreNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can plant links of other users";
  const uid_t folderOwner = 4321;
  const uid_t stranger = 4322;
  const struct {
    mode_t folder;
    uid_t linkOwner;
    bool followed;
  } cases[] = {
      {01777, stranger, false},
      {01777, ::geteuid(), true},
      {01777, folderOwner, true},
      {00777, stranger, true},
  };
  for (const auto& c : cases) {
    Directory directory;
    ASSERT_EQ(::mkdir((directory / "private").c_str(), 0700), 0);
    Write(directory / "private/secret.png", "secret");
    ASSERT_EQ(::mkdir((directory / "shared").c_str(), 0755), 0);
    ASSERT_EQ(::chown((directory / "shared").c_str(), folderOwner, folderOwner), 0);
    ASSERT_EQ(::chmod((directory / "shared").c_str(), c.folder), 0);
    const std::string planted = directory / "shared/x.png";
    const std::string dangling = directory / "shared/y.png";
    ASSERT_EQ(::symlink("../private/secret.png", planted.c_str()), 0);
    ASSERT_EQ(::symlink("../private/new.png", dangling.c_str()), 0);
    ASSERT_EQ(::lchown(planted.c_str(), c.linkOwner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::lchown(dangling.c_str(), c.linkOwner, static_cast<gid_t>(-1)), 0);
    std::string error;
    EXPECT_EQ(Save(planted, "new", GetParam(), &error), c.followed)
        << c.folder << " " << c.linkOwner << " " << error;
    EXPECT_EQ(Save(dangling, "new", GetParam()), c.followed);
    EXPECT_EQ(Read(directory / "private/secret.png"), c.followed ? "new" : "secret");
    struct stat status;
    EXPECT_EQ(::stat((directory / "private/new.png").c_str(), &status) == 0, c.followed);
    if (!c.followed) {
      EXPECT_EQ(error, "cannot save '" + planted + "': Permission denied");
    }

    const std::string folderLink = directory / "shared/folder";
    ASSERT_EQ(::symlink("../private", folderLink.c_str()), 0);
    ASSERT_EQ(::lchown(folderLink.c_str(), c.linkOwner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::symlink("shared/folder/../private", (directory / "via").c_str()), 0);
    for (const std::string& path : {folderLink + "/first.png", directory / "via/second.png",
                                    directory / "shared/./folder/third.png"}) {
      EXPECT_EQ(Save(path, "new", GetParam(), &error), c.followed) << path << " " << error;
      if (!c.followed) {
        EXPECT_EQ(error, "cannot save '" + path + "': Permission denied");
      }
    }
    std::set<std::string> names = {"new.png", "secret.png"};
    if (c.followed) names.insert({"first.png", "second.png", "third.png"});
    if (!c.followed) names.erase("new.png");
    EXPECT_EQ(kivtest::NamesIn(directory / "private"), names);
  }
}

TEST(AtomicFileTest, PendingNamedFileIsRemovedOnRequest) {
  Directory directory;
  Write(directory / "a.png", "old");
  kiv::AtomicFile file;
  std::string error;
  ASSERT_TRUE(file.Open((directory / "a.png").c_str(), &error, false)) << error;
  EXPECT_EQ(directory.Names().size(), 2u);
  kiv::RemovePendingTemporaryFile();
  EXPECT_EQ(directory.Names(), std::set<std::string>{"a.png"});
  EXPECT_FALSE(file.Commit(&error));
  EXPECT_EQ(Read(directory / "a.png"), "old");
}

// A process killed in the middle of writing leaves the old file alone, and
// with an unnamed temporary file nothing else.
TEST(AtomicFileTest, SigkillLeavesTheOldFile) {
  Directory directory;
  const std::string target = directory / "a.png";
  Write(target, "old");
  {
    kiv::AtomicFile probe;
    std::string error;
    ASSERT_TRUE(probe.Open(target.c_str(), &error)) << error;
    if (directory.Names().size() != 1) GTEST_SKIP() << "no unnamed temporary files here";
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    kiv::AtomicFile file;
    std::string error;
    if (!file.Open(target.c_str(), &error)) ::_exit(1);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 8; ++i) {
      if (::write(file.Descriptor(), block.data(), block.size()) < 0) ::_exit(1);
    }
    if (::write(ready[1], "r", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(Read(target), "old");
  EXPECT_EQ(directory.Names(), std::set<std::string>{"a.png"});
}

}  // namespace
