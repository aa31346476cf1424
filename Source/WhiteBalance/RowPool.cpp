/*
 * Splits rows among the caller and waiting worker threads. Run publishes a job under m_mutex,
 * raises m_round and wakes the workers; each cuts out its own run of rows, works unlocked, then
 * counts itself off m_pending, which Run awaits after doing part 0. Because the job sits in shared
 * members, calls of Run must not overlap.
 */
#include "RowPool.h"

#include <cstdlib>

namespace kiv {

unsigned RowThreads() {
  const char* cap = std::getenv("KIV_THREADS");
  if (cap != nullptr) {
    char* end = nullptr;
    const long value = std::strtol(cap, &end, 10);
    // Trailing text, zero or a negative number falls through to the processor count; 8 is cut to
    // 4.
    if (end != cap && *end == '\0' && value > 0)
      return value < static_cast<long>(kMaxRowThreads) ? static_cast<unsigned>(value)
                                                       : kMaxRowThreads;
  }
  const unsigned processors = std::thread::hardware_concurrency();
  return processors == 0 ? 1 : processors < kMaxRowThreads ? processors : kMaxRowThreads;
}

RowPool::RowPool(unsigned threads) {
  try {
    m_workers.reserve(threads > 1 ? threads - 1 : 0);
    for (unsigned part = 1; part < threads; ++part)
      m_workers.emplace_back(&RowPool::Work, this, part);
  } catch (...) {
    // No more threads to be had: the ones started do the work.
  }
}

RowPool::~RowPool() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set under the lock, so a worker between its test and its wait cannot miss the wake-up.
    m_stop = true;
  }
  m_start.notify_all();
  for (std::thread& worker : m_workers) worker.join();
}

namespace {
// Part `part` of `parts`: its first row and its count.
void Cut(unsigned rows, unsigned parts, unsigned part, unsigned* first, unsigned* count) {
  // Rounding down makes each end the next part's begin: 10 rows in 4 parts give 2, 3, 2, 3. The
  // wide type keeps the product from overflowing.
  const unsigned long long begin = static_cast<unsigned long long>(rows) * part / parts;
  const unsigned long long end = static_cast<unsigned long long>(rows) * (part + 1) / parts;
  *first = static_cast<unsigned>(begin);
  *count = static_cast<unsigned>(end - begin);
}
}  // namespace

void RowPool::Run(unsigned rows, PartFn part, void* context) {
  const unsigned parts = Threads();
  if (parts > 1) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rows = rows;
    m_part = part;
    m_context = context;
    m_pending = parts - 1;
    ++m_round;
  }
  m_start.notify_all();
  unsigned first, count;
  Cut(rows, parts, 0, &first, &count);
  if (count != 0) part(context, 0, first, count);
  if (parts > 1) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [this] { return m_pending == 0; });
  }
}

void RowPool::Work(unsigned part) {
  // Zero matches the initial m_round, so a worker that starts late still takes the first round.
  unsigned seen = 0;
  for (;;) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_start.wait(lock, [&] { return m_stop || m_round != seen; });
    if (m_stop) return;
    seen = m_round;
    const unsigned rows = m_rows;
    const PartFn work = m_part;
    void* context = m_context;
    lock.unlock();
    unsigned first, count;
    Cut(rows, Threads(), part, &first, &count);
    if (count != 0) work(context, part, first, count);
    lock.lock();
    if (--m_pending == 0) m_done.notify_one();
  }
}

}  // namespace kiv
