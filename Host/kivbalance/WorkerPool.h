// Runs kivhost processes, a few at once, each in a private working
// directory (so that no two share a cancellation key) with KIV_THREADS=1,
// and passes Ctrl-C on to them.
#ifndef KIV_KIVBALANCE_WORKERPOOL_H
#define KIV_KIVBALANCE_WORKERPOOL_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kiv {

struct WorkerOutcome {
  std::string m_startError;  // the worker could not be started
  int m_exitStatus = -1;     // -1 when ended by a signal
  int m_signal = 0;
  bool m_interrupted = false;  // Ctrl-C was passed on to it
  std::string m_stdout;
  std::string m_stderr;
  double m_seconds = 0;
};

class WorkerPool {
 public:
  WorkerPool(const std::string& host, unsigned int jobs);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Makes the working directories.
  bool Open(std::string* error);

  // Removes them; false with a message when one cannot be removed.
  bool Close(std::string* error);

  // For each of `count` tasks in order, prepare(i, &arguments) gives the
  // host's arguments (false: no process for it); done(i, outcome) gets the
  // result; tick() is called now and then. After an interrupt no task
  // starts: the running ones get SIGINT, then SIGTERM, then SIGKILL, one
  // more at each interrupt. False when interrupted.
  bool Run(std::size_t count,
           const std::function<bool(std::size_t, std::vector<std::string>*)>& prepare,
           const std::function<void(std::size_t, const WorkerOutcome&)>& done,
           const std::function<void()>& tick);

 private:
  struct Slot;
  bool Start(Slot* slot, const std::string& directory, std::size_t task,
             const std::vector<std::string>& arguments, std::string* error);

  std::string m_host;
  unsigned int m_jobs;
  std::string m_root;
  std::vector<std::string> m_directories;
  std::vector<std::string> m_environment;
  int m_signalsSent = 0;
};

}  // namespace kiv

#endif
