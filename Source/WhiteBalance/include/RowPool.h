// A few threads that share the rows of a band: the band is cut into as many
// runs of consecutive rows as there are threads, each thread takes one, and
// the caller's thread takes the first. The threads live as long as the pool
// (one command) and touch no Lua; what they compute must not depend on how
// the rows were cut (integer sums, for instance), and it does not.
#ifndef KIV_ROWPOOL_H
#define KIV_ROWPOOL_H

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv {

// The threads a command may use: KIV_THREADS (a positive integer) when it
// is set, else the processors there are, at most kMaxRowThreads.
const unsigned kMaxRowThreads = 4;
unsigned RowThreads();

class RowPool {
 public:
  // Does the work of rows first .. first + count - 1 as part `part`.
  typedef void (*PartFn)(void* context, unsigned part, unsigned first, unsigned count);

  // Up to `threads` threads in all, the caller's among them; fewer when the
  // system gives no more. Never throws.
  explicit RowPool(unsigned threads);
  ~RowPool();
  RowPool(const RowPool&) = delete;
  RowPool& operator=(const RowPool&) = delete;

  unsigned Threads() const { return static_cast<unsigned>(m_workers.size()) + 1; }
  // Runs `part` over `rows` rows cut into Threads() runs, and returns once
  // every run is done.
  void Run(unsigned rows, PartFn part, void* context);

 private:
  void Work(unsigned part);

  std::vector<std::thread> m_workers;
  std::mutex m_mutex;
  std::condition_variable m_start, m_done;
  unsigned m_round = 0;    // counts the calls of Run, so that a worker takes each once
  unsigned m_pending = 0;  // workers still at the current round
  bool m_stop = false;
  unsigned m_rows = 0;
  PartFn m_part = nullptr;
  void* m_context = nullptr;
};

}  // namespace kiv

#endif
