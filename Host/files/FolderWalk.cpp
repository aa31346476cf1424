#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include <kiv/FolderWalk.h>

namespace kiv {

namespace {

const int kMaxLinks = 40;
// Folders made and gone again before they could be entered (another
// process clearing the tree) are made again this many times in all.
const int kMakeAttempts = 100;

// A name still to walk; the end of a link's text is never made a folder
// (as mkdir does not make one through a dangling link).
struct Name {
  std::string m_text;
  bool m_linkEnd;
};
// The next one at the back.
using Names = std::vector<Name>;

// A trailing slash leaves "." as the last name: the path names a folder.
void PushNames(const std::string& path, bool link, Names* names) {
  Names found;
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > at) found.push_back({path.substr(at, end - at), false});
    at = end + 1;
  }
  if (!path.empty() && path.back() == '/') found.push_back({".", false});
  if (link && !found.empty()) found.back().m_linkEnd = true;
  names->insert(names->end(), found.rbegin(), found.rend());
}

bool MayFollow(int folder, uid_t linkOwner) {
  struct stat status;
  if (::fstat(folder, &status) != 0) return false;
  const bool shared = (status.st_mode & S_ISVTX) != 0 && (status.st_mode & S_IWOTH) != 0;
  return !shared || linkOwner == ::geteuid() || linkOwner == status.st_uid;
}

int Replace(int* folder, int next) {
  if (next < 0) return errno;
  ::close(*folder);
  *folder = next;
  return 0;
}

// The link `name` in `*folder`, of the owner given: its text takes the
// link's place among the names to walk, from the root for an absolute one.
int Follow(int* folder, const std::string& name, uid_t owner, int* links, Names* names) {
  if (!MayFollow(*folder, owner)) return EACCES;
  if (++*links > kMaxLinks) return ELOOP;
  char text[PATH_MAX];
  const ssize_t length = ::readlinkat(*folder, name.c_str(), text, sizeof text);
  if (length < 0) return errno;
  if (static_cast<std::size_t>(length) >= sizeof text) return ENAMETOOLONG;
  if (length == 0) return ENOENT;
  PushNames(std::string(text, static_cast<std::size_t>(length)), true, names);
  if (text[0] != '/') return 0;
  return Replace(folder, ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Into the folder `name` of `*folder`, a link to one followed under the
// rule; with `make`, a missing one is made first.
int Enter(int* folder, const Name& entered, bool make, int* links, int* made, Names* names) {
  const std::string& name = entered.m_text;
  const int next = ::openat(*folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (next >= 0) return Replace(folder, next);
  const int failure = errno;
  if (failure == ENOENT && make) {
    if (entered.m_linkEnd) return EEXIST;
    if (++*made > kMakeAttempts) return ENOENT;
    if (::mkdirat(*folder, name.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    names->push_back(entered);
    return 0;
  }
  // With O_NOFOLLOW a link is not entered: it is followed here.
  if (failure != ENOTDIR && failure != ELOOP) return failure;
  struct stat status;
  if (::fstatat(*folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISLNK(status.st_mode)) return ENOTDIR;
  return Follow(folder, name, status.st_uid, links, names);
}

// Walks `path` from the working folder or the root: with `make`, every
// name is a folder to enter (made where missing); else the last is a file,
// whose links are followed.
int Walk(const std::string& path, bool make, FolderAndName* result) {
  Names names;
  PushNames(path, false, &names);
  if (names.empty()) return ENOENT;
  int* folder = &result->m_folder;
  if (*folder >= 0) ::close(*folder);
  *folder = ::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (*folder < 0) return errno;
  int links = 0;
  int made = 0;
  while (!names.empty()) {
    const Name next = names.back();
    names.pop_back();
    const std::string& name = next.m_text;
    if (name == "." && !names.empty()) continue;
    if (!names.empty() || make) {
      const int code = Enter(folder, next, make, &links, &made, &names);
      if (code != 0) return code;
      continue;
    }
    if (name == "." || name == "..") return EISDIR;
    struct stat status;
    if (::fstatat(*folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return errno;
    } else if (S_ISLNK(status.st_mode)) {
      const int code = Follow(folder, name, status.st_uid, &links, &names);
      if (code != 0) return code;
      continue;
    }
    result->m_name = name;
  }
  return 0;
}

}  // namespace

FolderAndName::~FolderAndName() {
  if (m_folder >= 0) ::close(m_folder);
}

int WalkToFile(const std::string& path, FolderAndName* result) { return Walk(path, false, result); }

int MakeFolders(const std::string& path) {
  FolderAndName end;
  return Walk(path, true, &end);
}

}  // namespace kiv
