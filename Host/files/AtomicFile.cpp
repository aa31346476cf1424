#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <kiv/AtomicFile.h>
#include <kiv/FolderWalk.h>
#include <kiv/Messages.h>

namespace kiv {

namespace {

const int kNameAttempts = 100;
const mode_t kPermissionBits = S_IRWXU | S_IRWXG | S_IRWXO;

// The named temporary files of the saves in progress, for a process that
// ends in the middle of one. Names are short and fixed in length whatever
// the target's, so that any name the system accepts can be saved.
const std::size_t kNameSize = 32;
const std::size_t kPendingSlots = 16;
struct PendingFile {
  int m_directory = -1;
  char m_name[kNameSize] = {};
};
std::mutex g_pendingMutex;
PendingFile g_pending[kPendingSlots];

// Callers hold g_pendingMutex.
void AddPending(int directory, const std::string& name) {
  for (PendingFile& pending : g_pending) {
    if (pending.m_directory < 0) {
      pending.m_directory = directory;
      std::snprintf(pending.m_name, kNameSize, "%s", name.c_str());
      return;
    }
  }
}

void DropPending(int directory, const std::string& name) {
  for (PendingFile& pending : g_pending) {
    if (pending.m_directory == directory && name == pending.m_name) {
      pending.m_directory = -1;
      return;
    }
  }
}

std::string RandomName() {
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    unsigned long long mix = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    mix ^= static_cast<unsigned long long>(getpid()) << 32;
    std::memcpy(bytes, &mix, sizeof bytes);
  }
  char name[kNameSize];
  int at = std::snprintf(name, sizeof name, ".kivsave-");
  for (unsigned char byte : bytes) at += std::snprintf(name + at, sizeof name - at, "%02x", byte);
  return name;
}

// The unnamed file can be linked through /proc; without /proc it could be
// written but never given a name.
bool UnnamedFilesLinkable() { return ::access("/proc/self/fd", X_OK) == 0; }

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

bool AtomicFile::Fail(const char* reason, std::string* error) {
  Abandon();
  *error = Cannot(m_action, m_path, reason);
  return false;
}

bool AtomicFile::Fail(int code, std::string* error) { return Fail(std::strerror(code), error); }

bool AtomicFile::Open(const char* path, std::string* error, bool unnamed) {
  Abandon();
  m_path = path;
  FolderAndName target;
  const int code = WalkToFile(m_path, &target);
  if (code != 0) return Fail(code, error);
  m_name = target.m_name;
  m_directory = ::openat(target.m_folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m_directory < 0) return Fail(errno, error);

  struct stat status;
  m_targetExists = ::fstatat(m_directory, m_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
  if (!m_targetExists && errno != ENOENT) return Fail(errno, error);
  if (m_targetExists && S_ISDIR(status.st_mode)) return Fail(EISDIR, error);
  // A device or a FIFO is never replaced by a file (a link to /dev/null,
  // say, saved over as root).
  if (m_targetExists && !S_ISREG(status.st_mode)) return Fail("not a regular file", error);
  // Replacing never writes into the file, so the kernel would let it pass;
  // a file its owner made read-only is left alone unless asked.
  if (m_targetExists && !m_replaceReadOnly &&
      ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
       ::faccessat(m_directory, m_name.c_str(), W_OK, AT_EACCESS) != 0)) {
    return Fail("read-only file", error);
  }

  if (unnamed && UnnamedFilesLinkable()) {
    m_fd = ::openat(m_directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (m_fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return Fail(errno, error);
    }
  }
  if (m_fd < 0) {
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    for (int attempt = 0; m_fd < 0 && attempt < kNameAttempts; ++attempt) {
      const std::string name = RandomName();
      m_fd = ::openat(m_directory, name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (m_fd >= 0) {
        m_temporary = name;
        AddPending(m_directory, m_temporary);
      } else if (errno != EEXIST) {
        break;
      }
    }
    if (m_fd < 0) {
      const int failure = errno;
      return Fail(failure, error);
    }
  }
  if (m_targetExists) {
    // The owner and group too, where the system lets us (as root, say,
    // saving over a user's private photo); permission bits come after, as
    // a change of owner may clear some. A file that cannot keep its group
    // stays in the saver's, which must not get what the old group had.
    mode_t mode = status.st_mode & kPermissionBits;
    if (::fchown(m_fd, status.st_uid, status.st_gid) != 0 &&
        ::fchown(m_fd, static_cast<uid_t>(-1), status.st_gid) != 0) {
      mode &= ~static_cast<mode_t>(S_IRWXG | S_ISGID);
    }
    if (::fchmod(m_fd, mode) != 0) return Fail(errno, error);
  }
  return true;
}

bool AtomicFile::Commit(std::string* error, bool durable) {
  if (durable && ::fsync(m_fd) != 0) return Fail(errno, error);
  if (m_temporary.empty()) {
    // A new file takes its name directly; an old one is replaced through a
    // temporary name, as linking never replaces.
    const std::string source = ProcPath(m_fd);
    bool linked = false;
    if (!m_targetExists) {
      linked =
          ::linkat(AT_FDCWD, source.c_str(), m_directory, m_name.c_str(), AT_SYMLINK_FOLLOW) == 0;
      if (!linked && errno != EEXIST) return Fail(errno, error);
    }
    if (!linked) {
      std::lock_guard<std::mutex> lock(g_pendingMutex);
      for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string name = RandomName();
        if (::linkat(AT_FDCWD, source.c_str(), m_directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          m_temporary = name;
          AddPending(m_directory, m_temporary);
          break;
        }
        if (errno != EEXIST) break;
      }
      if (m_temporary.empty()) {
        const int failure = errno;
        return Fail(failure, error);
      }
    }
  }
  if (!m_temporary.empty()) {
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    if (::renameat(m_directory, m_temporary.c_str(), m_directory, m_name.c_str()) != 0) {
      const int failure = errno;
      ::unlinkat(m_directory, m_temporary.c_str(), 0);
      DropPending(m_directory, m_temporary);
      m_temporary.clear();
      return Fail(failure, error);
    }
    DropPending(m_directory, m_temporary);
    m_temporary.clear();
  }
  const int closed = ::close(m_fd);
  m_fd = -1;
  if (closed != 0) return Fail(errno, error);
  if (durable && ::fsync(m_directory) != 0 && errno != EINVAL) return Fail(errno, error);
  ::close(m_directory);
  m_directory = -1;
  return true;
}

void AtomicFile::Abandon() {
  if (!m_temporary.empty()) {
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    ::unlinkat(m_directory, m_temporary.c_str(), 0);
    DropPending(m_directory, m_temporary);
    m_temporary.clear();
  }
  if (m_fd >= 0) ::close(m_fd);
  if (m_directory >= 0) ::close(m_directory);
  m_fd = -1;
  m_directory = -1;
}

void RemovePendingTemporaryFile() {
  std::lock_guard<std::mutex> lock(g_pendingMutex);
  for (PendingFile& pending : g_pending) {
    if (pending.m_directory >= 0) {
      ::unlinkat(pending.m_directory, pending.m_name, 0);
      pending.m_directory = -1;
    }
  }
}

}  // namespace kiv
