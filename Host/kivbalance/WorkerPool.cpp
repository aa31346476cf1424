#include "WorkerPool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "Interrupts.h"
#include <kiv/CancelChannel.h>
#include <kiv/WorkerDirectories.h>

extern char** environ;

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

const int kTickMilliseconds = 200;

// At each further interrupt the workers get a harder signal: first the
// host's own cancellation, then its clean ending at once, then no choice.
int SignalForLevel(int level) {
  if (level <= 1) return SIGINT;
  return level == 2 ? SIGTERM : SIGKILL;
}

// A worker ended by a signal it could not handle (SIGKILL, a crash) leaves
// its cancellation set behind, under the key of its working folder and its
// process id; it goes unless another live process could still use it.
void RemoveCancelSet(const std::string& directory, pid_t pid) {
  const key_t key = ftok(directory.c_str(), pid);
  if (key != -1) RemoveStaleCancelSet(key);
}

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

struct WorkerPool::Slot {
  pid_t m_pid = -1;
  std::size_t m_task = 0;
  const std::string* m_directory = nullptr;
  int m_out = -1;
  int m_err = -1;
  Clock::time_point m_start;
  WorkerOutcome m_outcome;
};

WorkerPool::WorkerPool(const std::string& host, unsigned int jobs) : m_host(host), m_jobs(jobs) {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "KIV_THREADS=", 12) != 0) m_environment.push_back(*entry);
  }
  // Parallelism comes from the workers; one encoder thread each.
  m_environment.push_back("KIV_THREADS=1");
}

WorkerPool::~WorkerPool() {
  std::string ignored;
  Close(&ignored);
}

bool WorkerPool::Open(std::string* error) {
  const char* temporary = std::getenv("TMPDIR");
  std::string root =
      std::string(temporary != nullptr && *temporary ? temporary : "/tmp") + "/kivbalance-XXXXXX";
  if (mkdtemp(&root[0]) == nullptr) {
    *error = "cannot make a working folder in '" + root + "': " + std::strerror(errno);
    return false;
  }
  m_root = root;
  return MakeWorkerDirectories(m_root, m_jobs, &m_directories, error);
}

bool WorkerPool::Close(std::string* error) {
  bool removed = true;
  for (const std::string& directory : m_directories) {
    if (rmdir(directory.c_str()) != 0 && errno != ENOENT) {
      *error = "cannot remove '" + directory + "': " + std::strerror(errno);
      removed = false;
    }
  }
  m_directories.clear();
  if (!m_root.empty() && rmdir(m_root.c_str()) != 0 && errno != ENOENT && removed) {
    *error = "cannot remove '" + m_root + "': " + std::strerror(errno);
    removed = false;
  }
  m_root.clear();
  return removed;
}

bool WorkerPool::Start(Slot* slot, const std::string& directory, std::size_t task,
                       const std::vector<std::string>& arguments, std::string* error) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return false;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(m_host.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : m_environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());

  // The workers have a process group of their own: a Ctrl-C at the
  // terminal reaches kivbalance alone, which passes it on exactly once.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) {
    sigaddset(&defaults, number);
  }
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  const int failed =
      posix_spawn(&pid, m_host.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(out[1]);
  close(err[1]);
  if (failed != 0) {
    *error = "cannot run '" + m_host + "': " + std::strerror(failed);
    close(out[0]);
    close(err[0]);
    return false;
  }
  slot->m_pid = pid;
  slot->m_task = task;
  slot->m_directory = &directory;
  slot->m_out = out[0];
  slot->m_err = err[0];
  slot->m_start = Clock::now();
  slot->m_outcome = WorkerOutcome();
  return true;
}

bool WorkerPool::Run(std::size_t count,
                     const std::function<bool(std::size_t, std::vector<std::string>*)>& prepare,
                     const std::function<void(std::size_t, const WorkerOutcome&)>& done,
                     const std::function<void()>& tick) {
  std::vector<Slot> slots(m_jobs);
  std::size_t next = 0;
  std::size_t running = 0;
  for (;;) {
    while (InterruptCount() == 0 && running < m_jobs && next < count) {
      const std::size_t task = next++;
      std::vector<std::string> arguments;
      if (!prepare(task, &arguments)) continue;
      std::size_t free = 0;
      while (slots[free].m_pid >= 0) ++free;
      std::string error;
      if (!Start(&slots[free], m_directories[free], task, arguments, &error)) {
        WorkerOutcome outcome;
        outcome.m_startError = error;
        done(task, outcome);
        continue;
      }
      ++running;
    }
    if (running == 0) break;

    // Each polled pipe with the text it fills; the first entry is the
    // interrupt pipe, drained below.
    std::vector<pollfd> fds;
    std::vector<std::pair<int*, std::string*>> pipes;
    fds.push_back({InterruptFd(), POLLIN, 0});
    pipes.emplace_back(nullptr, nullptr);
    for (Slot& slot : slots) {
      if (slot.m_pid < 0) continue;
      for (const auto& stream : {std::make_pair(&slot.m_out, &slot.m_outcome.m_stdout),
                                 std::make_pair(&slot.m_err, &slot.m_outcome.m_stderr)}) {
        if (*stream.first < 0) continue;
        fds.push_back({*stream.first, POLLIN, 0});
        pipes.push_back(stream);
      }
    }
    // A failed poll (EINTR, or a system short of memory) only ends this
    // round: the workers are still waited for.
    poll(fds.data(), fds.size(), kTickMilliseconds);

    DrainInterrupts();
    const int level = InterruptCount();
    if (level > m_signalsSent) {
      for (Slot& slot : slots) {
        if (slot.m_pid < 0) continue;
        kill(slot.m_pid, SignalForLevel(level));
        slot.m_outcome.m_interrupted = true;
      }
      m_signalsSent = level;
    }

    for (std::size_t k = 1; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(*pipes[k].first, buffer, sizeof buffer);
      if (n > 0) {
        pipes[k].second->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        CloseFd(pipes[k].first);
      }
    }

    for (Slot& slot : slots) {
      if (slot.m_pid < 0 || slot.m_out >= 0 || slot.m_err >= 0) continue;
      int status = 0;
      while (waitpid(slot.m_pid, &status, 0) < 0 && errno == EINTR) {
      }
      WorkerOutcome& outcome = slot.m_outcome;
      if (WIFEXITED(status)) {
        outcome.m_exitStatus = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        outcome.m_signal = WTERMSIG(status);
        RemoveCancelSet(*slot.m_directory, slot.m_pid);
      }
      outcome.m_seconds = std::chrono::duration<double>(Clock::now() - slot.m_start).count();
      slot.m_pid = -1;
      --running;
      done(slot.m_task, outcome);
    }
    tick();
  }
  tick();
  return InterruptCount() == 0;
}

}  // namespace kiv
