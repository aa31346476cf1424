#include "Cancel.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace kiv {

namespace {

// The largest value a System V semaphore holds (SEMVMX).
const int kMaxSemaphoreValue = 32767;

union SemaphoreArgument {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

// The set the host last raised, which may be keyed by an earlier working
// directory than the one at exit.
std::atomic<int> g_usedSet(-1);
// A signal handler may only write to a pipe; a thread does the rest.
int g_interruptPipe[2] = {-1, -1};
// Destroyed only once joined: a joinable thread must not meet its
// destructor at exit.
std::thread* g_watcher = nullptr;

int CancelKey() { return ftok(".", getpid()); }

void RemoveSet(int id) {
  SemaphoreArgument unused;
  unused.val = 0;
  semctl(id, 0, IPC_RMID, unused);
}

void OnInterrupt(int) {
  const int saved = errno;
  const char byte = 1;
  ssize_t ignored = write(g_interruptPipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

void Say(const char* text) {
  ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

void HandleInterrupts() {
  int count = 0;
  for (;;) {
    char byte;
    const ssize_t got = read(g_interruptPipe[0], &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    if (++count == 1) {
      if (isatty(STDERR_FILENO)) Say("\n");
      Say("kivhost: interrupted, stopping the running command (Ctrl-C again to quit)\n");
      SetCancelRequest(1);
      continue;
    }
    RemoveCancelSets();
    signal(SIGINT, SIG_DFL);
    kill(getpid(), SIGINT);
    return;
  }
}

}  // namespace

bool SetCancelRequest(int value) {
  const int id = semget(CancelKey(), 1, IPC_CREAT | 0600);
  if (id == -1) return false;
  g_usedSet.store(id);
  SemaphoreArgument argument;
  argument.val = value;
  return semctl(id, 0, SETVAL, argument) != -1;
}

bool WatchInterrupts() {
  if (pipe2(g_interruptPipe, O_CLOEXEC) != 0) return false;
  fcntl(g_interruptPipe[1], F_SETFL, O_NONBLOCK);
  try {
    g_watcher = new std::thread(HandleInterrupts);
  } catch (...) {
    return false;
  }
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGINT, &action, nullptr) == 0;
}

void StopWatchingInterrupts() {
  if (g_watcher == nullptr) return;
  signal(SIGINT, SIG_DFL);
  const int pipeEnd = g_interruptPipe[1];
  g_interruptPipe[1] = -1;
  close(pipeEnd);
  if (g_watcher->joinable()) g_watcher->join();
  close(g_interruptPipe[0]);
  delete g_watcher;
  g_watcher = nullptr;
}

void RemoveCancelSets() {
  const int current = semget(CancelKey(), 1, 0);
  if (current != -1) RemoveSet(current);
  const int used = g_usedSet.exchange(-1);
  if (used != -1 && used != current) RemoveSet(used);
}

int l_RaiseCancel(lua_State* L) {
  const lua_Integer value = luaL_optinteger(L, 1, 1);
  luaL_argcheck(L, value >= 0 && value <= kMaxSemaphoreValue, 1, "out of range");
  if (!SetCancelRequest(static_cast<int>(value))) {
    lua_pushnil(L);
    lua_pushfstring(L, "cannot raise the cancel semaphore: %s", std::strerror(errno));
    return 2;
  }
  lua_pushboolean(L, 1);
  return 1;
}

}  // namespace kiv
