#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <kiv/AtomicFile.h>
#include <kiv/Cancel.h>
#include <kiv/CancelChannel.h>
#include <kiv/SignalWatcher.h>

namespace kiv {

namespace {

// The watcher asks the Lua thread for its hook with this signal, so that the
// hook is set on that thread, as lua.c sets it from its signal handler.
const int kHookSignal = SIGURG;

// A signal handler only writes the signal's number to a pipe; the watcher
// does the rest.
int g_signalPipe[2] = {-1, -1};
// Destroyed only once joined: a joinable thread must not meet its
// destructor at exit.
std::thread* g_watcher = nullptr;
std::atomic<int> g_fileWork(0);
std::atomic<lua_State*> g_state(nullptr);
pthread_t g_luaThread;

// What the watcher and the Lua thread share about the running command.
std::mutex g_commandMutex;
int g_depth = 0;
// The outermost command running (0: none), by serial number.
unsigned g_command = 0;
unsigned g_lastCommand = 0;
// The command for which a SIGINT raised the request.
unsigned g_raisedFor = 0;
// A SIGINT asked for the hook and it has not run yet.
bool g_hookPending = false;

void OnSignal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  ssize_t ignored = write(g_signalPipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

void Say(const char* text) {
  ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

[[noreturn]] void End(int signal) {
  RemovePendingTemporaryFile();
  RemoveOwnCancelSets();
  // What the script printed so far still reaches a pipe (a caller such as
  // kivbalance reads its results there), unless the Lua thread is in the
  // middle of printing.
  if (ftrylockfile(stdout) == 0) {
    fflush_unlocked(stdout);
    funlockfile(stdout);
  }
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);
}

// Called with g_commandMutex held.
void RaiseForCommand() {
  g_raisedFor = g_command;
  if (RaiseCancelRequest(1)) {
    if (isatty(STDERR_FILENO)) Say("\n");
    Say("kivhost: interrupted, stopping the running command (Ctrl-C again to quit)\n");
    return;
  }
  char text[256];
  std::snprintf(text, sizeof text,
                "kivhost: interrupted, but cannot stop the running command: %s "
                "(Ctrl-C again to quit)\n",
                CancelFailure(errno));
  Say(text);
}

void StopScript(lua_State* L, lua_Debug*) {
  lua_sethook(L, nullptr, 0, 0);
  bool interrupt;
  {
    std::lock_guard<std::mutex> guard(g_commandMutex);
    interrupt = g_hookPending;
    g_hookPending = false;
    // A command started before the hook ran: the SIGINT is for it.
    if (interrupt && g_command != 0) {
      RaiseForCommand();
      interrupt = false;
    }
  }
  if (interrupt) luaL_error(L, "interrupted!");
}

void OnHookSignal(int) {
  lua_State* L = g_state.load();
  if (L != nullptr) lua_sethook(L, StopScript, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
}

void HandleInterrupt() {
  if (g_fileWork.load() > 0) End(SIGINT);
  std::lock_guard<std::mutex> guard(g_commandMutex);
  if (g_command != 0) {
    if (g_raisedFor == g_command) End(SIGINT);
    RaiseForCommand();
    return;
  }
  if (g_hookPending || g_state.load() == nullptr) End(SIGINT);
  g_hookPending = true;
  pthread_kill(g_luaThread, kHookSignal);
}

void WatchSignals() {
  sigset_t ending = EndingSignals();
  pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
  for (;;) {
    unsigned char byte;
    const ssize_t got = read(g_signalPipe[0], &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    if (byte == SIGINT) {
      HandleInterrupt();
    } else {
      End(byte);
    }
  }
}

bool SetAction(int signal, void (*handler)(int)) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(signal, &action, nullptr) == 0;
}

}  // namespace

sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void BlockEndingSignals() {
  const sigset_t ending = EndingSignals();
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
}

bool WatchInterrupts() {
  if (pipe2(g_signalPipe, O_CLOEXEC) != 0) return false;
  fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
  if (!SetAction(SIGINT, OnSignal) || !SetAction(SIGTERM, OnSignal) ||
      !SetAction(SIGHUP, OnSignal) || !SetAction(kHookSignal, OnHookSignal))
    return false;
  try {
    g_watcher = new std::thread(WatchSignals);
  } catch (...) {
    return false;
  }
  return true;
}

void StopWatchingInterrupts() {
  if (g_watcher == nullptr) return;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) SetAction(signal, SIG_DFL);
  const int pipeEnd = g_signalPipe[1];
  g_signalPipe[1] = -1;
  close(pipeEnd);
  if (g_watcher->joinable()) g_watcher->join();
  close(g_signalPipe[0]);
  delete g_watcher;
  g_watcher = nullptr;
}

void SetInterruptibleState(lua_State* L) {
  g_luaThread = pthread_self();
  lua_State* const previous = g_state.exchange(L);
  // No interrupt for a script that has ended (the state's collectors may
  // still run Lua code).
  if (L == nullptr && previous != nullptr) lua_sethook(previous, nullptr, 0, 0);
}

void NoteCommandStart() {
  // Here rather than at start only: the working directory, and so the key,
  // may have changed since.
  ClaimCancelSet();
  std::lock_guard<std::mutex> guard(g_commandMutex);
  if (g_depth++ == 0) {
    if (++g_lastCommand == 0) ++g_lastCommand;
    g_command = g_lastCommand;
  }
}

void NoteCommandEnd() {
  std::lock_guard<std::mutex> guard(g_commandMutex);
  if (--g_depth > 0) return;
  // A Ctrl-C the command ended before seeing (its request still waits)
  // interrupts the script instead: it must not stop the next command, nor
  // be lost.
  if (g_raisedFor == g_command && ReadCancelRequest() > 0) {
    RaiseCancelRequest(0);
    lua_State* L = g_state.load();
    if (L != nullptr) {
      g_hookPending = true;
      lua_sethook(L, StopScript, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
    }
  }
  g_command = 0;
}

FileWorkScope::FileWorkScope() { g_fileWork.fetch_add(1); }

FileWorkScope::~FileWorkScope() { g_fileWork.fetch_sub(1); }

}  // namespace kiv
