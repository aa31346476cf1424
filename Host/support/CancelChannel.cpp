#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <kiv/CancelChannel.h>

namespace kiv {

namespace {

// The sets this process created, one per working directory it claimed in.
struct OwnSet {
  key_t key;
  int id;
};
const int kMaxOwnSets = 16;
std::mutex g_ownMutex;
OwnSet g_own[kMaxOwnSets];
int g_ownCount = 0;

bool Status(int id, struct semid_ds* status) {
  SemaphoreArgument argument;
  argument.buf = status;
  return semctl(id, 0, IPC_STAT, argument) == 0;
}

// The effective user of process `pid` from /proc, or -1.
long EffectiveUser(long pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/status", pid);
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return -1;
  long user = -1;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    long real;
    if (std::sscanf(line, "Uid: %ld %ld", &real, &user) == 2) break;
  }
  std::fclose(file);
  return user;
}

// Whether process `pid` is a thread of the kernel (PF_KTHREAD in its flags),
// which runs no user code. Some cannot be looked at even by the superuser.
bool IsKernelThread(long pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return false;
  char text[1024];
  const std::size_t got = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[got] = '\0';
  // The name in parentheses may hold anything, spaces and ')' too.
  const char* end = std::strrchr(text, ')');
  unsigned long flags = 0;
  if (end == nullptr || std::sscanf(end + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) != 1)
    return false;
  return (flags & 0x00200000UL) != 0;
}

void RemoveSet(int id) {
  SemaphoreArgument unused;
  unused.val = 0;
  semctl(id, 0, IPC_RMID, unused);
}

int OwnSetFor(key_t key) {
  for (int i = 0; i < g_ownCount; ++i)
    if (g_own[i].key == key) return i;
  return -1;
}

void Forget(int index) { g_own[index] = g_own[--g_ownCount]; }

}  // namespace

bool OthersCouldReachCancelSet(key_t key) {
  DIR* directory = opendir("/proc");
  if (directory == nullptr) return true;
  const long self = getpid();
  // ftok keeps the low 8 bits of the process id in the key's top byte.
  const long idBits = (static_cast<unsigned long>(key) >> 24) & 0xff;
  const long user = static_cast<long>(geteuid());
  bool found = false;
  while (!found) {
    const struct dirent* entry = readdir(directory);
    if (entry == nullptr) break;
    char* end;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self || (pid & 0xff) != idBits) continue;
    // Another effective user's probe takes a set that is private to us for
    // no request, and its claim refuses it: that process never uses it.
    if (EffectiveUser(pid) != user) continue;
    char cwd[64];
    std::snprintf(cwd, sizeof cwd, "/proc/%ld/cwd", pid);
    const key_t theirs = CancelKeyFor(cwd, static_cast<pid_t>(pid));
    if (theirs != -1) {
      found = theirs == key;
    } else if (errno != ENOENT) {
      // A process we may not look at could be in the directory.
      found = !IsKernelThread(pid);
    }
  }
  closedir(directory);
  return found;
}

bool RemoveStaleCancelSet(key_t key) {
  const int id = semget(key, 1, 0);
  struct semid_ds status;
  if (id == -1 || !Status(id, &status) || !IsPrivateCancelSet(status) ||
      OthersCouldReachCancelSet(key))
    return false;
  RemoveSet(id);
  return true;
}

int ClaimCancelSet() {
  const key_t key = CancelKey();
  if (key == -1) return -1;
  std::lock_guard<std::mutex> guard(g_ownMutex);
  const int own = OwnSetFor(key);
  if (own != -1) {
    struct semid_ds status;
    if (Status(g_own[own].id, &status) && status.sem_perm.__key == key) return g_own[own].id;
    Forget(own);
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int created = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
    if (created != -1) {
      if (g_ownCount < kMaxOwnSets) g_own[g_ownCount++] = {key, created};
      return created;
    }
    if (errno != EEXIST) return -1;
    const int existing = semget(key, 1, 0);
    if (existing == -1) {
      if (errno == ENOENT) continue;  // removed in between
      return -1;
    }
    struct semid_ds status;
    if (!Status(existing, &status)) continue;
    if (!IsPrivateCancelSet(status)) {
      errno = EPERM;
      return -1;
    }
    // This user's set, left by a process that is gone (a crash, SIGKILL):
    // its request would cancel our first command. Another live process's
    // set is shared as it is.
    if (attempt > 0 || !RemoveStaleCancelSet(key)) return existing;
  }
  errno = EAGAIN;
  return -1;
}

bool RaiseCancelRequest(int value) {
  const int id = ClaimCancelSet();
  if (id == -1) return false;
  SemaphoreArgument argument;
  argument.val = value;
  return semctl(id, 0, SETVAL, argument) != -1;
}

int ReadCancelRequest() {
  const int id = semget(CancelKey(), 1, 0);
  if (id == -1) return -1;
  return semctl(id, 0, GETVAL);
}

void RemoveOwnCancelSets() {
  std::lock_guard<std::mutex> guard(g_ownMutex);
  while (g_ownCount > 0) {
    const OwnSet& own = g_own[g_ownCount - 1];
    struct semid_ds status;
    if (Status(own.id, &status) && status.sem_perm.__key == own.key) RemoveSet(own.id);
    --g_ownCount;
  }
  // Made by this process's own probe after the set it created went (another
  // process sharing the key removed it): stale the moment this process ends,
  // unless another live process could reach it.
  const key_t key = CancelKey();
  if (key != -1) RemoveStaleCancelSet(key);
}

}  // namespace kiv
