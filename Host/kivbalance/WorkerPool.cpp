#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include <kiv/CancelChannel.h>
#include <kiv/Interrupts.h>
#include <kiv/Messages.h>
#include <kiv/StaleRuns.h>
#include <kiv/WorkerDirectories.h>
#include <kiv/WorkerPool.h>
#include <kiv/WriteAll.h>

extern char** environ;

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

const int kTickMilliseconds = 200;

// A chatty worker's log of one job is kept up to this size; only its first
// lines ever make a message.
const std::size_t kLogLimit = 64 * 1024;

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
  const key_t key = CancelKeyFor(directory.c_str(), pid);
  if (key != -1) RemoveStaleCancelSet(key);
}

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

struct WorkerPool::Slot {
  const std::string* m_directory = nullptr;
  pid_t m_pid = -1;
  int m_jobs = -1;     // the worker's standard input
  int m_results = -1;  // its descriptor 3
  int m_log = -1;      // its standard output and error
  RecordReader m_reader{kResultKind};
  bool m_busy = false;
  std::size_t m_task = 0;
  Clock::time_point m_start;
  WorkerOutcome m_outcome;
};

WorkerPool::WorkerPool(const std::string& host, const std::string& script, unsigned int jobs,
                       const std::vector<std::string>& environment)
    : m_host(host), m_script(script), m_jobs(jobs) {
  // Parallelism comes from the workers; one encoder thread each.
  std::vector<std::string> own = environment;
  own.push_back("KIV_THREADS=1");
  for (char** entry = environ; *entry != nullptr; ++entry) {
    bool replaced = false;
    for (const std::string& mine : own) {
      replaced = replaced || std::strncmp(*entry, mine.c_str(), mine.find('=') + 1) == 0;
    }
    if (!replaced) m_environment.push_back(*entry);
  }
  m_environment.insert(m_environment.end(), own.begin(), own.end());
}

WorkerPool::~WorkerPool() {
  std::string ignored;
  Close(&ignored);
}

bool WorkerPool::Open(std::string* error) {
  const char* variable = std::getenv("TMPDIR");
  const std::string temporary = variable != nullptr && *variable ? variable : "/tmp";
  RemoveStaleRuns(temporary);
  m_lock = MakeRunFolder(temporary, &m_root, error);
  if (m_lock < 0) return false;
  if (!MakeWorkerDirectories(m_root, m_jobs, &m_directories, error)) return false;
  m_slots = std::vector<Slot>(m_directories.size());
  m_limit = m_slots.size();
  m_again.clear();
  for (std::size_t i = 0; i < m_slots.size(); ++i) m_slots[i].m_directory = &m_directories[i];
  return true;
}

bool WorkerPool::Close(std::string* error) {
  for (Slot& slot : m_slots) {
    CloseFd(&slot.m_jobs);
    CloseFd(&slot.m_results);
    CloseFd(&slot.m_log);
    if (slot.m_pid < 0) continue;
    kill(slot.m_pid, SIGKILL);
    int status = 0;
    while (waitpid(slot.m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    RemoveCancelSet(*slot.m_directory, slot.m_pid);
    slot.m_pid = -1;
  }
  m_slots.clear();
  bool removed = true;
  for (const std::string& directory : m_directories) {
    if (rmdir(directory.c_str()) != 0 && errno != ENOENT) {
      *error = Cannot("remove", directory, std::strerror(errno));
      removed = false;
    }
  }
  m_directories.clear();
  if (!m_root.empty() && rmdir(m_root.c_str()) != 0 && errno != ENOENT && removed) {
    *error = Cannot("remove", m_root, std::strerror(errno));
    removed = false;
  }
  m_root.clear();
  CloseFd(&m_lock);
  return removed;
}

bool WorkerPool::Spawn(Slot* slot, std::string* error) {
  int jobs[2], results[2], log[2];
  if (pipe2(jobs, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(results, O_CLOEXEC) != 0 || pipe2(log, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    for (const int fd : {jobs[0], jobs[1], results[0], results[1]}) close(fd);
    return false;
  }
  // Quiet: no progress nor registration line.
  std::vector<char*> argv = {const_cast<char*>(m_host.c_str()), const_cast<char*>("-q"),
                             const_cast<char*>(m_script.c_str()), nullptr};
  std::vector<char*> envp;
  for (const std::string& entry : m_environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, jobs[0], 0);
  posix_spawn_file_actions_adddup2(&actions, log[1], 1);
  posix_spawn_file_actions_adddup2(&actions, log[1], 2);
  posix_spawn_file_actions_adddup2(&actions, results[1], kResultDescriptor);
  // The run's folder stays locked while a worker of the run lives.
  posix_spawn_file_actions_adddup2(&actions, m_lock, kResultDescriptor + 1);
  posix_spawn_file_actions_addchdir_np(&actions, slot->m_directory->c_str());

  // The workers have a process group of their own: a Ctrl-C at the
  // terminal reaches kivbalance alone, which passes it on exactly once.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // SIGPIPE stays ignored, as kivbalance has it: a worker whose kivbalance
  // was killed learns it from a failed write and ends cleanly, removing
  // its cancellation set.
  for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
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
  for (const int fd : {jobs[0], results[1], log[1]}) close(fd);
  if (failed != 0) {
    *error = Cannot("run", m_host, std::strerror(failed));
    for (const int fd : {jobs[1], results[0], log[0]}) close(fd);
    return false;
  }
  slot->m_pid = pid;
  slot->m_jobs = jobs[1];
  slot->m_results = results[0];
  slot->m_log = log[0];
  slot->m_reader = RecordReader(kResultKind);
  return true;
}

bool WorkerPool::Send(Slot* slot, std::size_t task, const RecordFields& job, std::string* error) {
  const std::string record = FormatRecord(kJobKind, job);
  // A worker can have ended while it waited (it was killed, say): the job
  // then goes to a new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (slot->m_pid < 0 && !Spawn(slot, error)) return false;
    if (WriteAll(slot->m_jobs, record.data(), record.size())) {
      slot->m_busy = true;
      slot->m_task = task;
      slot->m_start = Clock::now();
      slot->m_outcome = WorkerOutcome();
      return true;
    }
    *error = std::string("cannot reach the worker: ") + std::strerror(errno);
    CloseFd(&slot->m_jobs);
    CloseFd(&slot->m_results);
    CloseFd(&slot->m_log);
    kill(slot->m_pid, SIGKILL);
    int status = 0;
    while (waitpid(slot->m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    RemoveCancelSet(*slot->m_directory, slot->m_pid);
    slot->m_pid = -1;
  }
  return false;
}

void WorkerPool::Read(Slot* slot, int* fd) {
  char buffer[65536];
  const ssize_t n = read(*fd, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    CloseFd(fd);
    return;
  }
  WorkerOutcome& outcome = slot->m_outcome;
  if (fd == &slot->m_log) {
    if (slot->m_busy && outcome.m_log.size() < kLogLimit) {
      outcome.m_log.append(buffer, static_cast<std::size_t>(n));
    }
    return;
  }
  slot->m_reader.Append(buffer, static_cast<std::size_t>(n));
  RecordFields fields;
  std::string error;
  for (;;) {
    const RecordReader::Next next = slot->m_reader.Take(&fields, &error);
    if (next == RecordReader::Next::kMore) return;
    if (next == RecordReader::Next::kRecord && slot->m_busy && !outcome.m_answered) {
      if (fields["status"] == "saving") {
        outcome.m_saving = fields;
      } else {
        outcome.m_result = fields;
        outcome.m_answered = true;
      }
      continue;
    }
    // Not in the format, or an answer to no job: this worker cannot be
    // followed any more.
    outcome.m_broken = next == RecordReader::Next::kBroken ? error : "an answer to no job";
    kill(slot->m_pid, SIGKILL);
    CloseFd(&slot->m_jobs);
    return;
  }
}

void WorkerPool::Reap(Slot* slot, const Done& done, std::string* fatal) {
  CloseFd(&slot->m_jobs);
  int status = 0;
  while (waitpid(slot->m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  WorkerOutcome& outcome = slot->m_outcome;
  if (WIFEXITED(status)) {
    outcome.m_exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.m_signal = WTERMSIG(status);
    RemoveCancelSet(*slot->m_directory, slot->m_pid);
  }
  slot->m_pid = -1;
  // Killed from outside while others worked: memory ran short, most often,
  // and fewer at once may do it. Not at the last one, nor after an
  // interrupt, whose last signal is our own SIGKILL.
  if (slot->m_busy && !outcome.m_answered && outcome.m_signal == SIGKILL && m_signalsSent == 0 &&
      m_limit > 1) {
    --m_limit;
    m_again.push_back(slot->m_task);
    slot->m_busy = false;
    std::fprintf(stderr,
                 "kivbalance: a worker was killed from outside (out of memory?): going on with "
                 "%zu at once, its photo again\n",
                 m_limit);
    return;
  }
  // These mean the worker cannot do any job: the run stops.
  if (outcome.m_exitStatus == kWorkerUsage || outcome.m_exitStatus == kWorkerBadJob) {
    *fatal = "the worker " + Quoted(m_script) + " cannot do kivbalance's jobs (exit status " +
             std::to_string(outcome.m_exitStatus) + ")";
  }
  if (slot->m_busy) {
    slot->m_busy = false;
    outcome.m_seconds = std::chrono::duration<double>(Clock::now() - slot->m_start).count();
    done(slot->m_task, outcome);
  }
}

bool WorkerPool::Run(std::size_t count, const Prepare& prepare, const Done& done,
                     const std::function<void()>& tick, std::string* error) {
  std::size_t next = 0;
  std::string fatal;
  for (;;) {
    auto more = [&] {
      return fatal.empty() && InterruptCount() == 0 && (next < count || !m_again.empty());
    };
    for (std::size_t s = 0; s < m_slots.size(); ++s) {
      Slot& slot = m_slots[s];
      // A slot takes a job when its worker waits for one, or when it has
      // none (a new one starts); past the limit, none.
      while (more() && s < m_limit && !slot.m_busy && (slot.m_pid < 0 || slot.m_jobs >= 0)) {
        std::size_t task = next;
        if (m_again.empty()) {
          ++next;
        } else {
          task = m_again.back();
          m_again.pop_back();
        }
        RecordFields job;
        if (!prepare(task, &job)) continue;
        std::string message;
        if (!Send(&slot, task, job, &message)) {
          WorkerOutcome outcome;
          outcome.m_startError = message;
          done(task, outcome);
        }
      }
      // With nothing more to do, a waiting worker is let go (it ends).
      if ((!more() || s >= m_limit) && !slot.m_busy) CloseFd(&slot.m_jobs);
    }

    // Each polled pipe with its slot; the first entry is the interrupt
    // pipe, drained below.
    std::vector<pollfd> fds;
    std::vector<std::pair<Slot*, int*>> pipes;
    fds.push_back({InterruptFd(), POLLIN, 0});
    pipes.emplace_back(nullptr, nullptr);
    bool alive = false;
    for (Slot& slot : m_slots) {
      if (slot.m_pid < 0) continue;
      alive = true;
      for (int* fd : {&slot.m_results, &slot.m_log}) {
        if (*fd < 0) continue;
        fds.push_back({*fd, POLLIN, 0});
        pipes.emplace_back(&slot, fd);
      }
    }
    if (!alive) break;
    // A failed poll (EINTR, or a system short of memory) only ends this
    // round: the workers are still waited for.
    poll(fds.data(), fds.size(), kTickMilliseconds);

    DrainInterrupts();
    const int level = InterruptCount();
    if (level > m_signalsSent) {
      for (Slot& slot : m_slots) {
        if (slot.m_pid < 0 || (level == 1 && !slot.m_busy)) continue;
        kill(slot.m_pid, SignalForLevel(level));
        if (slot.m_busy) slot.m_outcome.m_interrupted = true;
      }
      m_signalsSent = level;
    }

    for (std::size_t k = 1; k < fds.size(); ++k) {
      if (fds[k].revents != 0 && *pipes[k].second >= 0) Read(pipes[k].first, pipes[k].second);
    }

    for (Slot& slot : m_slots) {
      if (slot.m_busy && slot.m_outcome.m_answered) {
        slot.m_busy = false;
        WorkerOutcome& outcome = slot.m_outcome;
        outcome.m_seconds = std::chrono::duration<double>(Clock::now() - slot.m_start).count();
        done(slot.m_task, outcome);
      }
      if (slot.m_pid >= 0 && slot.m_results < 0 && slot.m_log < 0) Reap(&slot, done, &fatal);
    }
    tick();
  }
  tick();
  if (!fatal.empty()) {
    *error = fatal;
    return false;
  }
  return true;
}

}  // namespace kiv
