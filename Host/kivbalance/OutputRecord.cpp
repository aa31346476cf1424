#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>

#include <kiv/Messages.h>
#include <kiv/OutputRecord.h>
#include <kiv/TextFile.h>

namespace kiv {

const char kOutputRecordName[] = ".kivbalance-outputs";

const std::size_t kMaxRecordBytes = std::size_t(16) << 20;

std::set<std::string> RecordedOutputs(const std::string& directory, std::string* problem) {
  std::set<std::string> names;
  problem->clear();
  const std::string path = directory + "/" + kOutputRecordName;
  // Never through a link, nor blocking on a FIFO: whatever else stands
  // there is not read.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) {
      *problem =
          Quoted(path) + " is not read: " + (errno == ELOOP ? "a link" : std::strerror(errno));
    }
    return names;
  }
  struct stat status, folder;
  std::string why;
  if (fstat(fd, &status) != 0 || stat(directory.c_str(), &folder) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    why = "not a regular file";
  } else if (status.st_uid != geteuid() && status.st_uid != folder.st_uid) {
    // Only the runner or the folder's owner may tell a walk to skip files.
    why = "another user's";
  } else if (static_cast<std::uint64_t>(status.st_size) > kMaxRecordBytes) {
    why = "larger than " + std::to_string(kMaxRecordBytes >> 20) + " MB";
  }
  std::string text;
  char chunk[65536];
  ssize_t got = 0;
  while (why.empty() && (got = read(fd, chunk, sizeof chunk)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      why = std::strerror(errno);
    } else if (text.size() + static_cast<std::size_t>(got) > kMaxRecordBytes) {
      why = "larger than " + std::to_string(kMaxRecordBytes >> 20) + " MB";
    } else {
      text.append(chunk, static_cast<std::size_t>(got));
    }
  }
  close(fd);
  if (!why.empty()) {
    *problem = Quoted(path) + " is not read: " + why;
    return names;
  }
  std::istringstream lines(text);
  for (std::string name; std::getline(lines, name);) {
    if (!name.empty()) names.insert(name);
  }
  return names;
}

namespace {

// Opens the record at `path` (made empty when missing) and locks it; the
// lock is on the file, so one that another writer has replaced meanwhile is
// let go and the new one taken.
int LockRecord(const std::string& path) {
  for (;;) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    struct stat kind;
    if (fstat(fd, &kind) != 0 || !S_ISREG(kind.st_mode)) {
      close(fd);
      errno = EINVAL;
      return -1;
    }
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int locked;
    do {
      locked = fcntl(fd, F_SETLKW, &lock);
    } while (locked != 0 && errno == EINTR);
    struct stat held, named;
    if (locked != 0 || fstat(fd, &held) != 0) {
      const int failure = errno;
      close(fd);
      errno = failure;
      return -1;
    }
    if (lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return fd;
    }
    close(fd);
  }
}

// Shards of one run, on one machine or many, write into the same folders at
// once: each extends a folder's record under a lock on it (POSIX locks
// reach across NFS), so that no shard's names are lost to another's write,
// and the record lists the names in order, the same bytes however the run
// was split. It is read through the locked descriptor, as closing any other
// descriptor of the file would drop the lock.
bool AddToRecord(const std::string& folder, const std::set<std::string>& names,
                 std::string* error) {
  const std::string path = folder + "/" + kOutputRecordName;
  const int fd = LockRecord(path);
  bool ok = fd >= 0;
  std::string recorded;
  char chunk[8192];
  ssize_t got = 0;
  while (ok && (got = pread(fd, chunk, sizeof chunk, static_cast<off_t>(recorded.size()))) != 0) {
    if (got > 0) {
      recorded.append(chunk, static_cast<std::size_t>(got));
    } else if (errno != EINTR) {
      ok = false;
    }
  }
  if (!ok) {
    *error = Cannot("write", path, std::strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  std::set<std::string> all(names);
  std::istringstream lines(recorded);
  for (std::string name; std::getline(lines, name);) {
    if (!name.empty()) all.insert(name);
  }
  std::string text;
  for (const std::string& name : all) text += name + "\n";
  // Replacing the file lets the writers waiting for it go on to the new one.
  ok = text == recorded || WriteFileAtomically(path, text, error);
  close(fd);
  return ok;
}

}  // namespace

bool RecordOutputs(const std::vector<std::string>& paths, std::string* error) {
  std::map<std::string, std::set<std::string>> byFolder;
  for (const std::string& path : paths) {
    const std::size_t slash = path.rfind('/');
    const std::string name = path.substr(slash + 1);
    // A name with a line break cannot be listed one a line; such a file is
    // left to the name rules.
    if (name.find('\n') != std::string::npos) continue;
    byFolder[path.substr(0, slash)].insert(name);
  }
  for (const auto& entry : byFolder) {
    if (!AddToRecord(entry.first, entry.second, error)) return false;
  }
  return true;
}

}  // namespace kiv
