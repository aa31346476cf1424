/*
 * Checks that MakeWorkerDirectories gives each worker a folder whose key identity no other worker
 * shares, and that folders turned down on the way are removed. Each case works in a Root of its
 * own and compares the returned list with what is really on disk there. One test uses the
 * identities of the file system, the other passes in made-up ones to force clashes.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <kiv/WorkerDirectories.h>

namespace kiv {
namespace {

// A root for one test in the working directory; it and what is left in it
// go with the test.
class Root {
 public:
  Root() {
    // mkdtemp writes the unique name over the X's, so the pattern has to be a writable array.
    char pattern[] = "workers.XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    m_path = pattern;
  }
  ~Root() {
    for (const std::string& entry : Entries()) rmdir((m_path + "/" + entry).c_str());
    rmdir(m_path.c_str());
  }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  const std::string& Path() const { return m_path; }

  std::set<std::string> Entries() const {
    std::set<std::string> entries;
    DIR* directory = opendir(m_path.c_str());
    if (directory == nullptr) return entries;
    while (const struct dirent* entry = readdir(directory)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") entries.insert(m_path + "/" + name);
    }
    closedir(directory);
    return entries;
  }

 private:
  std::string m_path;
};

// Makes the order of creation irrelevant. Duplicates would merge here, which is why the tests
// check the size of the list as well.
std::set<std::string> AsSet(const std::vector<std::string>& list) {
  return std::set<std::string>(list.begin(), list.end());
}

TEST(WorkerDirectories, EachHasAKeyIdentityOfItsOwn) {
  const Root root;
  std::vector<std::string> directories;
  std::string error;
  ASSERT_TRUE(MakeWorkerDirectories(root.Path(), 8, &directories, &error)) << error;
  ASSERT_EQ(directories.size(), 8u);
  EXPECT_EQ(AsSet(directories), root.Entries());
  std::set<unsigned long> identities;
  for (const std::string& directory : directories) {
    unsigned long identity;
    ASSERT_TRUE(StatKeyIdentity(directory, &identity)) << directory;
    identities.insert(identity);
  }
  EXPECT_EQ(identities.size(), 8u);
}

// The identities that clash, as ftok would see them, made to order; each
// directory made is told the next one of `identities`.
TEST(WorkerDirectories, ClashingDirectoriesAreMadeAgainAndRemoved) {
  // In the second case 1 is kept, 1 clashes, 2 is kept, 1 and 2 clash, and 3 is kept. In the last,
  // the first folder stays in the list and on disk although the call fails.
  const struct {
    const char* what;
    std::vector<unsigned long> identities;
    unsigned int count;
    bool made;
    std::size_t kept;
  } cases[] = {
      {"no clash", {1, 2, 3}, 3, true, 3},
      {"two clashes", {1, 1, 2, 1, 2, 3}, 3, true, 3},
      {"a clash every time", std::vector<unsigned long>(100, 5), 2, false, 1},
  };
  for (const auto& c : cases) {
    const Root root;
    std::size_t next = 0;
    const IdentifyDirectory identify = [&](const std::string&, unsigned long* identity) {
      *identity = c.identities[next++ % c.identities.size()];
      return true;
    };
    std::vector<std::string> directories;
    std::string error;
    EXPECT_EQ(MakeWorkerDirectories(root.Path(), c.count, &directories, &error, identify), c.made)
        << c.what << ": " << error;
    EXPECT_EQ(directories.size(), c.kept) << c.what;
    EXPECT_EQ(AsSet(directories), root.Entries()) << c.what << ": rejected folders left";
    if (!c.made) {
      EXPECT_NE(error.find("no other worker's"), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace kiv
