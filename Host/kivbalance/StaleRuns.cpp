#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <kiv/CancelChannel.h>
#include <kiv/Messages.h>
#include <kiv/StaleRuns.h>

namespace kiv {

namespace {

// A name made by mkdtemp from the prefix.
bool MadeFrom(const char* name, const char* prefix) {
  const std::size_t length = std::strlen(prefix);
  return std::strncmp(name, prefix, length) == 0 && std::strlen(name) == length + 6;
}

// Removes the sets that the workers of this folder may have left (one key
// per low byte of a process id), and the folder.
void RemoveStaleWorker(int run, const std::string& path, const char* name) {
  struct stat status;
  if (fstatat(run, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) return;
  for (pid_t low = 0; low < 256; ++low) {
    const key_t key = CancelKeyFor(path.c_str(), low);
    if (key != -1) RemoveStaleCancelSet(key);
  }
  unlinkat(run, name, AT_REMOVEDIR);
}

}  // namespace

int MakeRunFolder(const std::string& temporary, std::string* folder, std::string* error) {
  for (;;) {
    std::string path = temporary + "/" + kRunFolderPrefix + "XXXXXX";
    if (mkdtemp(&path[0]) == nullptr) {
      *error = Cannot("make a working folder in", temporary, std::strerror(errno));
      return -1;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Another run may have taken it for a dead one's and removed it before
    // the open, or between the open and the lock.
    if (fd < 0 && errno == ENOENT) continue;
    if (fd < 0 || flock(fd, LOCK_EX) != 0) {
      *error = Cannot("lock", path, std::strerror(errno));
      if (fd >= 0) close(fd);
      rmdir(path.c_str());
      return -1;
    }
    struct stat status;
    if (fstat(fd, &status) == 0 && status.st_nlink > 0) {
      *folder = path;
      return fd;
    }
    close(fd);
  }
}

void RemoveStaleRuns(const std::string& temporary) {
  DIR* folder = opendir(temporary.c_str());
  if (folder == nullptr) return;
  const uid_t user = geteuid();
  while (const struct dirent* entry = readdir(folder)) {
    if (!MadeFrom(entry->d_name, kRunFolderPrefix)) continue;
    const int run =
        openat(dirfd(folder), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (run < 0) continue;
    struct stat status;
    // A live run holds its lock.
    if (fstat(run, &status) == 0 && status.st_uid == user && flock(run, LOCK_EX | LOCK_NB) == 0) {
      DIR* workers = fdopendir(fcntl(run, F_DUPFD_CLOEXEC, 0));
      if (workers != nullptr) {
        while (const struct dirent* worker = readdir(workers)) {
          if (!MadeFrom(worker->d_name, "worker-")) continue;
          const std::string path = temporary + "/" + entry->d_name + "/" + worker->d_name;
          RemoveStaleWorker(run, path, worker->d_name);
        }
        closedir(workers);
      }
      unlinkat(dirfd(folder), entry->d_name, AT_REMOVEDIR);
    }
    close(run);
  }
  closedir(folder);
}

}  // namespace kiv
