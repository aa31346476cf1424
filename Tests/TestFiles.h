// Files for the tests that write some: whole files read and written, and a
// fresh directory under the working directory, removed with its files.
#ifndef KIV_TESTS_TESTFILES_H
#define KIV_TESTS_TESTFILES_H

#include <dirent.h>
#include <stdlib.h>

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

class Directory {
 public:
  Directory() {
    char name[] = "scratch-XXXXXX";
    m_path = ::mkdtemp(name);
  }
  ~Directory() { std::system(("rm -rf '" + m_path + "'").c_str()); }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }
  // Every entry but "." and "..", hidden ones (temporary files) included.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    DIR* directory = ::opendir(m_path.c_str());
    while (dirent* entry = ::readdir(directory)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(directory);
    return names;
  }

 private:
  std::string m_path;
};

}  // namespace kivtest

#endif
