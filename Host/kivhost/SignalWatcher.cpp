#include "SignalWatcher.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "Cancel.h"

namespace kiv {

namespace {

// A signal handler may only write to a pipe; a thread does the rest.
int g_interruptPipe[2] = {-1, -1};
// Destroyed only once joined: a joinable thread must not meet its
// destructor at exit.
std::thread* g_watcher = nullptr;
// How many FileWorkScopes are alive.
std::atomic<int> g_fileWork(0);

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
    if (++count == 1 && g_fileWork.load() == 0) {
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

FileWorkScope::FileWorkScope() { g_fileWork.fetch_add(1); }

FileWorkScope::~FileWorkScope() { g_fileWork.fetch_sub(1); }

}  // namespace kiv
