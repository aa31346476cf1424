/*
 * Writes a text through an AtomicFile, committed only after WriteAll has succeeded, and makes the
 * folders above a path.
 */
#include <cerrno>
#include <cstring>

#include <kiv/AtomicFile.h>
#include <kiv/FolderWalk.h>
#include <kiv/Messages.h>
#include <kiv/TextFile.h>
#include <kiv/WriteAll.h>

namespace kiv {

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error) {
  AtomicFile file("write");
  if (!file.Open(path.c_str(), error)) return false;
  if (!WriteAll(file.Descriptor(), text.data(), text.size())) {
    *error = Cannot("write", path, std::strerror(errno));
    return false;
  }
  return file.Commit(error);
}

bool MakeParents(const std::string& path, std::string* error) {
  // Searching from 1 skips a leading slash: "/a/b/c.txt" gives "/a", then "/a/b". What follows the
  // last slash is taken as the file's name and not made.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string directory = path.substr(0, slash);
    const int code = MakeFolders(directory);
    if (code != 0) {
      *error = Cannot("make", directory, std::strerror(code));
      return false;
    }
  }
  return true;
}

}  // namespace kiv
