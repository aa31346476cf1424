// kivhost under SIGINT, SIGTERM and SIGHUP, and the cancellation sets it
// meets and leaves: the real program runs signals.lua, the test waits for
// what it prints before each signal, so no step races another.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <kiv/CancelChannel.h>

using testing::HasSubstr;
using testing::Not;

namespace {

// Only a fault makes a run take this long: the test then fails instead of
// hanging.
const int kPatienceMs = 20000;

// Ends the test process when what it needs cannot be had, saying why.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  std::abort();
}

bool SetExists(key_t key) { return semget(key, 1, 0) != -1; }

void RemoveSet(int id) {
  kiv::SemaphoreArgument unused;
  unused.val = 0;
  semctl(id, 0, IPC_RMID, unused);
}

// A set made by this test with `key`, mode `mode` and request `value`; it
// goes with the test, however the test ends.
class PlantedSet {
 public:
  PlantedSet(key_t key, int mode, int value) : m_id(semget(key, 1, IPC_CREAT | IPC_EXCL | mode)) {
    kiv::SemaphoreArgument argument;
    argument.val = value;
    if (m_id != -1) semctl(m_id, 0, SETVAL, argument);
  }
  ~PlantedSet() {
    if (m_id != -1) RemoveSet(m_id);
  }
  PlantedSet(const PlantedSet&) = delete;
  PlantedSet& operator=(const PlantedSet&) = delete;
  int Id() const { return m_id; }

 private:
  int m_id;
};

// Whether a signal sent to `pid` is still waiting for a thread to take it.
bool SignalPending(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // An ended process keeps what was pending.
    if (line.compare(0, 6, "State:") == 0 && line.find('Z') != std::string::npos) return false;
    if (line.compare(0, 7, "ShdPnd:") == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (signal - 1)) & 1;
    }
  }
  return false;
}

// Waits until process `pid`'s first thread, the one that runs Lua, is
// blocked reading its standard input.
void AwaitReadingInput(pid_t pid) {
  const std::string reading = std::to_string(SYS_read) + " 0x0 ";
  for (;;) {
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    std::string line;
    if (!std::getline(syscall, line) || line.compare(0, reading.size(), reading) == 0) return;
    sched_yield();
  }
}

// A directory made for one test in the working directory, removed with it.
class PrivateDirectory {
 public:
  PrivateDirectory() {
    char cwd[4096];
    char pattern[] = "signals.XXXXXX";
    if (getcwd(cwd, sizeof cwd) == nullptr || mkdtemp(pattern) == nullptr)
      Fatal("cannot make a directory");
    m_path = std::string(cwd) + "/" + pattern;
  }
  ~PrivateDirectory() { rmdir(m_path.c_str()); }
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

// One kivhost running signals.lua MODE, held before exec until Start so that
// the test knows its id (and key) first. In a directory of its own, its key
// is a fresh one: no set has it, and no other live process could reach it
// (a set that some process left under a key is stale only then, and others
// run kivhost on this machine too, in directories whose inodes ours reuse).
class Host {
 public:
  explicit Host(const std::string& mode)
      : m_ownDirectory(new PrivateDirectory), m_mode(mode), m_directory(m_ownDirectory->Path()) {
    for (int tries = 0; tries < 1000; ++tries) {
      Spawn();
      if (!SetExists(m_key) && !kiv::OthersCouldReachCancelSet(m_key)) return;
      Discard();
    }
    Fatal("no fresh cancellation key in 1000 processes");
  }

  // In `directory`, whatever its key.
  Host(const std::string& mode, const std::string& directory)
      : m_mode(mode), m_directory(directory) {
    Spawn();
  }

  ~Host() { Discard(); }

  key_t Key() const { return m_key; }
  const std::string& Out() const { return m_outText; }
  const std::string& Err() const { return m_errText; }

  void Start() {
    if (m_go == -1) return;
    ssize_t ignored = write(m_go, "g", 1);
    (void)ignored;
    close(m_go);
    m_go = -1;
  }

  // Reads until standard output (or error) holds `text`; false at the end.
  bool WaitFor(const std::string& text, bool onError = false) {
    Start();
    const std::string& seen = onError ? m_errText : m_outText;
    while (seen.find(text) == std::string::npos) {
      if (!ReadSome()) return false;
    }
    return true;
  }

  void Signal(int signal) {
    kill(m_pid, signal);
    // Taken by a thread before anything else is sent: two signals of one
    // kind in flight would be one.
    while (SignalPending(m_pid, signal)) sched_yield();
  }

  // In io.read, so that no Lua code runs until the test writes a line.
  void AwaitReading() { AwaitReadingInput(m_pid); }

  void Continue() {
    ssize_t ignored = write(m_in, "\n", 1);
    (void)ignored;
  }

  // Reads everything, then the exit status.
  int Wait() {
    Start();
    while (ReadSome()) {
    }
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    return status;
  }

 private:
  bool ReadSome() {
    pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
    if (m_outDone && m_errDone) return false;
    if (poll(fds, 2, kPatienceMs) <= 0) {
      ADD_FAILURE() << "kivhost said nothing for 20 seconds\nstdout:\n"
                    << m_outText << "stderr:\n"
                    << m_errText;
      kill(m_pid, SIGKILL);
      return false;
    }
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (i == 0 ? m_outText : m_errText).append(buffer, got);
      } else {
        (i == 0 ? m_outDone : m_errDone) = true;
        fds[i].fd = -1;
      }
    }
    return true;
  }

  void Spawn() {
    int in[2], out[2], err[2], go[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0 || pipe(go) != 0)
      Fatal("cannot make a pipe");
    m_pid = fork();
    // Never -1 below: kill(-1, ...) would reach every process.
    if (m_pid == -1) Fatal("cannot fork");
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], go[1]}) close(fd);
      char byte;
      if (read(go[0], &byte, 1) != 1 || chdir(m_directory.c_str()) != 0) _exit(126);
      close(go[0]);
      execl(KIV_HOST_PATH, KIV_HOST_PATH, KIV_SCRIPTS "/signals.lua", m_mode.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    close(go[0]);
    m_in = in[1];
    m_out = out[0];
    m_err = err[0];
    m_go = go[1];
    m_outDone = m_errDone = false;
    m_key = kiv::CancelKeyFor(m_directory.c_str(), m_pid);
  }

  void Discard() {
    if (m_pid > 0) {
      if (m_go == -1) {
        kill(m_pid, SIGKILL);
      } else {
        // Never started, it ends when the pipe closes, before kivhost runs.
        close(m_go);
        m_go = -1;
      }
      Wait();
    }
    for (int* fd : {&m_in, &m_out, &m_err}) {
      if (*fd != -1) close(*fd);
      *fd = -1;
    }
  }

  std::unique_ptr<PrivateDirectory> m_ownDirectory;
  std::string m_mode;
  std::string m_directory;
  pid_t m_pid = -1;
  key_t m_key = -1;
  int m_in = -1, m_out = -1, m_err = -1, m_go = -1;
  bool m_outDone = false, m_errDone = false;
  std::string m_outText, m_errText;
};

bool KilledBy(int status, int signal) { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

TEST(Signals, InterruptDuringCommandStopsItAndNothingElse) {
  Host host("command");
  ASSERT_TRUE(host.WaitFor("ready"));
  host.Signal(SIGINT);
  ASSERT_TRUE(host.WaitFor("stopping the running command", true));
  host.Continue();
  const int status = host.Wait();
  EXPECT_TRUE(ExitedWith(status, 0)) << host.Err();
  EXPECT_THAT(host.Out(), HasSubstr("command false GetAutoColor:FALSE\nnext GetAutoColor:OK\n"));
}

// A Ctrl-C after the command's last probe (here while it posts its outcome)
// interrupts the script once the command ends: it is neither lost nor kept
// to stop the next command.
TEST(Signals, InterruptTheCommandDidNotSeeInterruptsTheScript) {
  Host host("command-end");
  ASSERT_TRUE(host.WaitFor("ready"));
  host.Signal(SIGINT);
  ASSERT_TRUE(host.WaitFor("stopping the running command", true));
  host.Continue();
  EXPECT_TRUE(ExitedWith(host.Wait(), 0)) << host.Err();
  EXPECT_THAT(host.Out(), HasSubstr("interrupted!\nnext GetAutoColor:OK\n"));
  EXPECT_THAT(host.Out(), Not(HasSubstr("command true")));
}

TEST(Signals, InterruptInPlainLuaInterruptsTheScriptOnly) {
  Host host("lua");
  ASSERT_TRUE(host.WaitFor("ready"));
  host.Signal(SIGINT);
  const int status = host.Wait();
  EXPECT_TRUE(ExitedWith(status, 0)) << host.Err();
  EXPECT_THAT(host.Out(), HasSubstr("interrupted!\nnext GetAutoColor:OK\n"));
  EXPECT_THAT(host.Err(), Not(HasSubstr("stopping the running command")));
}

TEST(Signals, SecondInterruptWithinACommandEndsTheProcess) {
  Host host("command");
  ASSERT_TRUE(host.WaitFor("ready"));
  const key_t key = host.Key();
  host.Signal(SIGINT);
  ASSERT_TRUE(host.WaitFor("stopping the running command", true));
  host.Signal(SIGINT);
  EXPECT_TRUE(KilledBy(host.Wait(), SIGINT)) << host.Err();
  EXPECT_FALSE(SetExists(key));
}

// Blocked in io.read the script runs no Lua code, so the hook waits: the
// second Ctrl-C ends the process, as in the stand-alone interpreter.
TEST(Signals, SecondInterruptBeforeTheHookRanEndsTheProcess) {
  Host host("waiting");
  ASSERT_TRUE(host.WaitFor("ready", true));
  host.AwaitReading();
  const key_t key = host.Key();
  host.Signal(SIGINT);
  host.Signal(SIGINT);
  EXPECT_TRUE(KilledBy(host.Wait(), SIGINT)) << host.Err();
  EXPECT_FALSE(SetExists(key));
}

// What the script printed reaches the pipe: a caller may depend on it.
TEST(Signals, TerminationRemovesTheSetAndEndsByTheSignal) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    Host host("waiting");
    ASSERT_TRUE(host.WaitFor("ready", true));
    const key_t key = host.Key();
    ASSERT_TRUE(SetExists(key));
    host.Signal(signal);
    EXPECT_TRUE(KilledBy(host.Wait(), signal)) << strsignal(signal) << "\n" << host.Err();
    EXPECT_FALSE(SetExists(key)) << strsignal(signal);
    EXPECT_THAT(host.Out(), HasSubstr("printed\n")) << strsignal(signal);
  }
}

// A set left with a request by a process that is gone, under the key of a
// new process: stale, so it neither stops the first command nor stays.
TEST(CancelSets, StaleSetWithARequestIsReplaced) {
  Host host("commands");
  const key_t key = host.Key();
  const PlantedSet stale(key, 0600, 5);
  ASSERT_NE(stale.Id(), -1) << std::strerror(errno);
  host.Start();
  EXPECT_TRUE(ExitedWith(host.Wait(), 0)) << host.Err();
  EXPECT_THAT(host.Out(), HasSubstr("next GetAutoColor:OK\n"));
  EXPECT_FALSE(SetExists(key));
}

// A process of this test's that waits in the working directory until the
// test lets it end.
class Waiter {
 public:
  Waiter() {
    int go[2];
    if (pipe(go) != 0) Fatal("cannot make a pipe");
    m_pid = fork();
    if (m_pid == -1) Fatal("cannot fork");
    if (m_pid == 0) {
      close(go[1]);
      char byte;
      _exit(read(go[0], &byte, 1) == 0 ? 0 : 1);
    }
    close(go[0]);
    m_go = go[1];
  }
  ~Waiter() { End(); }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  key_t Key() const { return kiv::CancelKeyFor(".", m_pid); }
  void End() {
    if (m_pid <= 0) return;
    close(m_go);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_go = -1;
};

// What a pool of workers does for one that was killed: its set goes only
// when no live process could reach it, and only when it is this user's
// alone.
TEST(CancelSets, OnlyAStaleSetIsRemovedAsStale) {
  for (int tries = 0; tries < 100; ++tries) {
    Waiter waiter;
    const key_t key = waiter.Key();
    const PlantedSet set(key, 0600, 1);
    const PlantedSet open(key ^ 0x8000, 0666, 1);
    if (set.Id() == -1 || open.Id() == -1) continue;  // someone else's key
    EXPECT_FALSE(kiv::RemoveStaleCancelSet(key)) << "the set of a live process removed";
    EXPECT_TRUE(SetExists(key));
    waiter.End();
    // The test needs a key no other live process could reach either.
    if (kiv::OthersCouldReachCancelSet(key) || kiv::OthersCouldReachCancelSet(key ^ 0x8000))
      continue;
    EXPECT_TRUE(kiv::RemoveStaleCancelSet(key));
    EXPECT_FALSE(SetExists(key));
    EXPECT_FALSE(kiv::RemoveStaleCancelSet(key ^ 0x8000)) << "a set others may write removed";
    EXPECT_TRUE(SetExists(key ^ 0x8000));
    return;
  }
  GTEST_SKIP() << "no key of ours came up that no other process could reach";
}

// The id of a kernel thread whose working directory this user may not look
// at, or 0.
long HiddenKernelThread() {
  DIR* directory = opendir("/proc");
  if (directory == nullptr) return 0;
  long found = 0;
  while (found == 0) {
    const struct dirent* entry = readdir(directory);
    if (entry == nullptr) break;
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    unsigned long flags = 0;
    if (end == std::string::npos ||
        std::sscanf(text.c_str() + end + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) != 1 ||
        (flags & 0x00200000UL) == 0)
      continue;
    char target[4096];
    if (readlink(("/proc/" + pid + "/cwd").c_str(), target, sizeof target) == -1 && errno == EACCES)
      found = std::stol(pid);
  }
  closedir(directory);
  return found;
}

// A thread of the kernel runs no user code: one that even we may not look
// at does not make a stale set look shared.
TEST(CancelSets, HiddenKernelThreadKeepsNoStaleSet) {
  const long thread = HiddenKernelThread();
  if (thread == 0) GTEST_SKIP() << "no kernel thread here hides its working directory";
  const PrivateDirectory directory;
  for (int tries = 0; tries < 20000; ++tries) {
    Host host("commands", directory.Path());
    if (((static_cast<unsigned long>(host.Key()) >> 24) & 0xff) != (thread & 0xff)) continue;
    const PlantedSet stale(host.Key(), 0600, 5);
    if (stale.Id() == -1) continue;
    host.Start();
    EXPECT_TRUE(ExitedWith(host.Wait(), 0)) << host.Err();
    EXPECT_THAT(host.Out(), HasSubstr("next GetAutoColor:OK\n"));
    EXPECT_FALSE(SetExists(host.Key()));
    return;
  }
  GTEST_SKIP() << "no process id with the thread's low 8 bits came up";
}

// Removed by someone else during the last command, the set is made again
// by the command's own probe; kivhost removes that one too.
TEST(CancelSets, SetTheProbeMadeAgainGoesAtExit) {
  Host host("single");
  ASSERT_TRUE(host.WaitFor("ready"));
  const int id = semget(host.Key(), 1, 0);
  ASSERT_NE(id, -1);
  RemoveSet(id);
  host.Continue();
  EXPECT_TRUE(ExitedWith(host.Wait(), 0)) << host.Err();
  EXPECT_THAT(host.Out(), HasSubstr("command true GetAutoColor:OK\n"));
  EXPECT_FALSE(SetExists(host.Key()));
}

// Sets that others may write, or that another user owns, carry no request:
// the command runs, and RaiseCancel says that it cannot raise.
TEST(CancelSets, SetsNotThisUsersAloneAreIgnored) {
  const struct {
    const char* what;
    int mode;
    bool otherOwner;
  } cases[] = {{"writable by others", 0666, false},
               {"writable by the group", 0620, false},
               {"owned by another user", 0600, true}};
  for (const auto& c : cases) {
    Host host("raise");
    const PlantedSet planted(host.Key(), c.mode, 1);
    const int id = planted.Id();
    ASSERT_NE(id, -1) << std::strerror(errno);
    if (c.otherOwner) {
      struct semid_ds status;
      kiv::SemaphoreArgument argument;
      argument.buf = &status;
      ASSERT_EQ(semctl(id, 0, IPC_STAT, argument), 0);
      status.sem_perm.uid = geteuid() + 1;
      ASSERT_EQ(semctl(id, 0, IPC_SET, argument), 0) << std::strerror(errno);
    }
    host.Start();
    EXPECT_TRUE(ExitedWith(host.Wait(), 0)) << c.what << "\n" << host.Err();
    EXPECT_THAT(host.Out(),
                HasSubstr("raise nil cannot raise the cancel semaphore: the set with this "
                          "process's key is not this user's alone\nnext GetAutoColor:OK\n"))
        << c.what;
    EXPECT_TRUE(SetExists(host.Key())) << c.what << ": someone else's set removed";
  }
}

TEST(CancelSets, CtrlCReportsThatItCannotRaise) {
  Host host("command");
  const PlantedSet planted(host.Key(), 0666, 0);
  ASSERT_NE(planted.Id(), -1) << std::strerror(errno);
  host.Start();
  ASSERT_TRUE(host.WaitFor("ready"));
  host.Signal(SIGINT);
  ASSERT_TRUE(host.WaitFor("kivhost: interrupted, but cannot stop the running command: ", true));
  host.Continue();
  EXPECT_TRUE(ExitedWith(host.Wait(), 0)) << host.Err();
  EXPECT_THAT(host.Err(), Not(HasSubstr("stopping the running command")));
  EXPECT_THAT(host.Out(), HasSubstr("command true GetAutoColor:OK\n"));
}

// A kivhost whose key is this test process's own (same directory, same low
// 8 bits of the id) shares this process's set, and leaves it when it ends.
// In a directory of its own: another copy of this test in the same one
// could share our key, and so our set, by design.
TEST(CancelSets, SharedSetOfALiveProcessStays) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const PrivateDirectory directory;
  ASSERT_EQ(chdir(directory.Path().c_str()), 0);
  struct Back {
    const char* m_path;
    ~Back() {
      if (chdir(m_path) != 0) Fatal("cannot go back to the working directory");
    }
  } back{cwd};
  const int own = kiv::ClaimCancelSet();
  ASSERT_NE(own, -1) << std::strerror(errno);
  const key_t key = kiv::CancelKey();
  // Ids come in order: a few hundred tries give one with our low 8 bits.
  for (int tries = 0; tries < 20000; ++tries) {
    Host host("commands", directory.Path());
    if (host.Key() != key) continue;
    host.Start();
    EXPECT_TRUE(ExitedWith(host.Wait(), 0)) << host.Err();
    EXPECT_THAT(host.Out(), HasSubstr("next GetAutoColor:OK\n"));
    EXPECT_EQ(semget(key, 1, 0), own) << "the set of a live process was removed";
    kiv::RemoveOwnCancelSets();
    return;
  }
  kiv::RemoveOwnCancelSets();
  GTEST_SKIP() << "no process id with this one's low 8 bits came up";
}

}  // namespace
