// What runs the jobs of a pass of kivbalance: a pool of kivhost workers
// (WorkerPool.h), or, for tests, anything that answers a job.
#ifndef KIV_KIVBALANCE_WORKERS_H
#define KIV_KIVBALANCE_WORKERS_H

#include <cstddef>
#include <functional>
#include <string>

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

class Workers {
 public:
  using Prepare = std::function<bool(std::size_t, RecordFields*)>;
  using Done = std::function<void(std::size_t, const WorkerOutcome&)>;

  virtual ~Workers() = default;

  // Readies the workers for a pass; false with a message when they cannot be.
  virtual bool Open(std::string* error) = 0;

  // Ends the pass's workers; false with a message when they leave something
  // behind.
  virtual bool Close(std::string* error) = 0;

  // For each of `count` tasks in order, prepare(i, &job) gives the job's
  // fields (false: no job for it); done(i, outcome) gets the result; tick()
  // is called now and then. After an interrupt (Interrupts.h) no task
  // starts. False with a message when the workers cannot do jobs at all:
  // the tasks not yet started are left so.
  virtual bool Run(std::size_t count, const Prepare& prepare, const Done& done,
                   const std::function<void()>& tick, std::string* error) = 0;
};

}  // namespace kiv

#endif
