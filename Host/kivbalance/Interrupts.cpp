/*
 * Counts interrupts and wakes a poll through a pipe. CatchInterrupts comes first, as it makes the
 * pipe; DrainInterrupts empties it but leaves the count and the first signal standing.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include <kiv/Interrupts.h>

namespace kiv {

namespace {

volatile sig_atomic_t g_count = 0;
volatile sig_atomic_t g_first = 0;
int g_pipe[2] = {-1, -1};

void OnInterrupt(int number) {
  // write may change errno, which the interrupted code could be about to read.
  const int saved = errno;
  if (g_first == 0) g_first = number;
  g_count = g_count + 1;
  const char byte = 0;
  if (write(g_pipe[1], &byte, 1) < 0) {
    // The pipe is full: poll wakes up anyway.
  }
  errno = saved;
}

}  // namespace

bool CatchInterrupts() {
  // O_NONBLOCK keeps the handler from hanging on a full pipe and lets DrainInterrupts stop at an
  // empty one.
  if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigaction(number, &action, nullptr) != 0) return false;
  }
  return true;
}

void Interrupt(int number) { OnInterrupt(number); }

int InterruptCount() { return g_count; }

int FirstInterrupt() { return g_first; }

int InterruptFd() { return g_pipe[0]; }

void DrainInterrupts() {
  char bytes[64];
  while (read(g_pipe[0], bytes, sizeof bytes) > 0) {
  }
}

}  // namespace kiv
