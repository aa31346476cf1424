// Runs a few long-lived workers at once (kivhost with the worker script,
// each in a private working directory so that no two share a cancellation
// key, with KIV_THREADS=1), hands them jobs one photo at a time, and passes
// Ctrl-C on to them. A worker that ends during a job costs that job only:
// the next job gets a new worker. A worker killed by SIGKILL from outside
// (the kernel's OOM killer, most often) while others work costs no job: the
// pool goes on with one worker fewer at once and its job starts again. The
// records are those of WorkerRecord.h.
#ifndef KIV_KIVBALANCE_WORKERPOOL_H
#define KIV_KIVBALANCE_WORKERPOOL_H

#include <sys/types.h>

#include <string>
#include <vector>

#include <kiv/Workers.h>

namespace kiv {

class WorkerPool : public Workers {
 public:
  // `environment`: extra NAME=VALUE entries for the workers.
  WorkerPool(const std::string& host, const std::string& script, unsigned int jobs,
             const std::vector<std::string>& environment);
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Open makes the working directories, after removing those that dead
  // runs left (StaleRuns.h). Close ends the workers and removes the
  // directories. Run: after an interrupt no task starts: idle workers are
  // let go, busy ones get SIGINT, then all get SIGTERM, then SIGKILL, one
  // more at each interrupt. A usage error of the workers, or a job they
  // cannot read, ends the run.
  bool Open(std::string* error) override;
  bool Close(std::string* error) override;
  bool Run(std::size_t count, const Prepare& prepare, const Done& done,
           const std::function<void()>& tick, std::string* error) override;

 private:
  struct Slot;
  bool Spawn(Slot* slot, std::string* error);
  bool Send(Slot* slot, std::size_t task, const RecordFields& job, std::string* error);
  void Read(Slot* slot, int* fd);
  void Reap(Slot* slot, const Done& done, std::string* fatal);

  std::string m_host;
  std::string m_script;
  unsigned int m_jobs;
  std::string m_root;
  int m_lock = -1;  // holds the lock on m_root while the pool lives
  std::vector<std::string> m_directories;
  std::vector<std::string> m_environment;
  std::vector<Slot> m_slots;
  int m_signalsSent = 0;
  std::size_t m_limit = 0;           // slots that may work at once
  std::vector<std::size_t> m_again;  // tasks to start again, first at the back
};

}  // namespace kiv

#endif
