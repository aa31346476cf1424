// Runs a few long-lived workers at once (kivhost with the worker script,
// each in a private working directory so that no two share a cancellation
// key, with KIV_THREADS=1), hands them jobs one photo at a time, and passes
// Ctrl-C on to them. A worker that ends during a job costs that job only:
// the next job gets a new worker. The records are those of WorkerRecord.h.
#ifndef KIV_KIVBALANCE_WORKERPOOL_H
#define KIV_KIVBALANCE_WORKERPOOL_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include <kiv/WorkerRecord.h>

namespace kiv {

// What became of one job.
struct WorkerOutcome {
  std::string m_startError;  // the worker could not be started or reached
  bool m_answered = false;   // the worker's final result is in m_result
  RecordFields m_result;
  RecordFields m_saving;  // the last "saving" record, if any came
  // How the worker ended when it did before answering.
  int m_exitStatus = -1;  // -1 when ended by a signal
  int m_signal = 0;
  std::string m_broken;        // why its results could not be read
  bool m_interrupted = false;  // Ctrl-C was passed on to it during the job
  std::string m_log;           // what it wrote on its standard output and error
  double m_seconds = 0;
};

class WorkerPool {
 public:
  // `environment`: extra NAME=VALUE entries for the workers.
  WorkerPool(const std::string& host, const std::string& script, unsigned int jobs,
             const std::vector<std::string>& environment);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Makes the working directories, after removing those that dead runs
  // left (StaleRuns.h).
  bool Open(std::string* error);

  // Ends the workers and removes the directories; false with a message
  // when one cannot be removed.
  bool Close(std::string* error);

  // For each of `count` tasks in order, prepare(i, &job) gives the job's
  // fields (false: no job for it); done(i, outcome) gets the result; tick()
  // is called now and then. After an interrupt no task starts: idle
  // workers are let go, busy ones get SIGINT, then all get SIGTERM, then
  // SIGKILL, one more at each interrupt. False with a message when the
  // workers cannot do jobs at all (a usage error, a job they cannot read):
  // the tasks not yet started are left so.
  bool Run(std::size_t count, const std::function<bool(std::size_t, RecordFields*)>& prepare,
           const std::function<void(std::size_t, const WorkerOutcome&)>& done,
           const std::function<void()>& tick, std::string* error);

 private:
  struct Slot;
  bool Spawn(Slot* slot, std::string* error);
  bool Send(Slot* slot, std::size_t task, const RecordFields& job, std::string* error);
  void Read(Slot* slot, int* fd);
  void Reap(Slot* slot, const std::function<void(std::size_t, const WorkerOutcome&)>& done,
            std::string* fatal);

  std::string m_host;
  std::string m_script;
  unsigned int m_jobs;
  std::string m_root;
  int m_lock = -1;  // holds the lock on m_root while the pool lives
  std::vector<std::string> m_directories;
  std::vector<std::string> m_environment;
  std::vector<Slot> m_slots;
  int m_signalsSent = 0;
};

}  // namespace kiv

#endif
