/*
 * Makes numbered strips on worker threads while the calling thread consumes them strictly in
 * order. Workers claim indices from a shared counter, make the strip outside the lock and record
 * the result; the calling thread waits for each index in turn, takes it and moves the window on.
 * One mutex guards the counters, states and stop flag, and one condition variable signals every
 * change to them. The thread count is settled separately, from the argument, the environment or
 * the CPU count.
 */
#include "OrderedStrips.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace kiv {

namespace {

const unsigned int kMostThreads = 64;

class StripRun {
 public:
  StripRun(std::size_t count, std::size_t ahead, const std::function<bool(std::size_t)>& make)
      : m_make(make), m_ahead(std::max<std::size_t>(ahead, 1)), m_made(count, NOT_YET) {}

  void Work() {
    for (;;) {
      std::size_t s;
      {
        std::unique_lock<std::mutex> hold(m_lock);
        // With m_ahead 4 and two strips handed on, strips 2 to 5 may be claimed; 6 waits until
        // strip 2 is handed on.
        m_changed.wait(hold, [&] { return m_stop || m_taken < m_handed + m_ahead; });
        if (m_stop || m_taken == m_made.size()) return;
        s = m_taken++;
        m_mostAhead = std::max(m_mostAhead, m_taken - m_handed);
      }
      bool ok;
      try {
        ok = m_make(s);
      } catch (const std::bad_alloc&) {
        // An exception leaving a thread's function would end the process, so running out of memory
        // becomes a failed strip.
        ok = false;
      }
      std::lock_guard<std::mutex> hold(m_lock);
      m_made[s] = ok ? MADE : FAILED;
      if (!ok) m_stop = true;
      m_changed.notify_all();
    }
  }

  bool HandOn(const std::function<bool(std::size_t)>& take) {
    bool ok = true;
    for (std::size_t s = 0; s < m_made.size() && ok; ++s) {
      {
        std::unique_lock<std::mutex> hold(m_lock);
        // Cannot wait forever after a failure: indices are claimed in order, and a claimed strip
        // is finished even once m_stop is set.
        m_changed.wait(hold, [&] { return m_made[s] != NOT_YET; });
        ok = m_made[s] == MADE;
      }
      if (ok) ok = take(s);
      std::lock_guard<std::mutex> hold(m_lock);
      m_handed = s + 1;
      m_changed.notify_all();
    }
    std::lock_guard<std::mutex> hold(m_lock);
    // When take refuses a strip the window stops moving, so workers waiting on it must be released
    // before they can be joined.
    m_stop = true;
    m_changed.notify_all();
    return ok;
  }

  // Reads without the lock, so call it only after the workers are joined.
  std::size_t MostAhead() const { return m_mostAhead; }

 private:
  enum State { NOT_YET, MADE, FAILED };
  const std::function<bool(std::size_t)>& m_make;
  const std::size_t m_ahead;
  std::vector<State> m_made;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::size_t m_taken = 0;
  std::size_t m_handed = 0;
  std::size_t m_mostAhead = 0;
  bool m_stop = false;
};

}  // namespace

unsigned int EncoderThreads(unsigned int asked) {
  unsigned int threads = asked;
  if (threads == 0) {
    const char* setting = std::getenv("KIV_THREADS");
    char* end = nullptr;
    const unsigned long value = setting != nullptr ? std::strtoul(setting, &end, 10) : 0;
    // The digit test rejects the sign and leading blanks strtoul accepts; "8x" fails on *end.
    if (setting != nullptr && *setting >= '0' && *setting <= '9' && *end == '\0' && value > 0)
      threads = value > kMostThreads ? kMostThreads : static_cast<unsigned int>(value);
    else
      threads = std::thread::hardware_concurrency();
  }
  if (threads == 0) threads = 1;
  return std::min(threads, kMostThreads);
}

bool RunOrderedStrips(std::size_t count, unsigned int threads, std::size_t ahead,
                      const std::function<bool(std::size_t)>& make,
                      const std::function<bool(std::size_t)>& take, OrderedStripsReport* report) {
  StripRun run(count, ahead, make);
  threads = static_cast<unsigned int>(std::min<std::size_t>(threads, count));
  std::vector<std::thread> workers;
  try {
    for (unsigned int t = 0; t < threads; ++t) workers.emplace_back(&StripRun::Work, &run);
  } catch (const std::system_error&) {
    // Fewer threads than asked: those that started do the work.
  }
  bool ok = true;
  if (workers.empty()) {
    for (std::size_t s = 0; s < count && ok; ++s) ok = make(s) && take(s);
  } else {
    ok = run.HandOn(take);
    for (std::thread& worker : workers) worker.join();
  }
  if (report != nullptr) {
    report->m_threads = static_cast<unsigned int>(workers.size());
    report->m_mostAhead = workers.empty() ? 1 : run.MostAhead();
  }
  return ok;
}

}  // namespace kiv
