// Files for the tests that write some: whole files read and written, and a
// fresh directory under the working directory, removed with its files.
#ifndef KIV_TESTS_TESTFILES_H
#define KIV_TESTS_TESTFILES_H

#include <dirent.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace kivtest {

inline std::string Read(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

inline void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every entry of a folder but "." and "..", hidden ones (temporary files)
// included.
inline std::set<std::string> NamesIn(const std::string& path) {
  std::set<std::string> names;
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) return names;
  while (dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(directory);
  return names;
}

class Directory {
 public:
  Directory() {
    char name[] = "scratch-XXXXXX";
    m_path = ::mkdtemp(name);
  }
  ~Directory() {
    // Entries before their folder, links not followed.
    ::nftw(
        m_path.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }
  std::set<std::string> Names() const { return NamesIn(m_path); }

 private:
  std::string m_path;
};

// A limit on the size of files written, standing for a full disk: writes
// past it fail with EFBIG (SIGXFSZ ignored) until the limit goes.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : m_previous(std::signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &m_saved);
    rlimit limit = m_saved;
    limit.rlim_cur = bytes;
    m_set = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &m_saved);
    std::signal(SIGXFSZ, m_previous);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool Set() const { return m_set; }

 private:
  void (*m_previous)(int);
  rlimit m_saved;
  bool m_set = false;
};

}  // namespace kivtest

#endif
