/*
 * Counts photo outcomes for a pass and shows them: outcome lines go to standard output, a redrawn
 * progress line to standard error when that is a terminal. Begin zeroes the counts and starts the
 * clock, Photo counts an outcome and prints its line, Tick refreshes the progress line in between,
 * and End leaves its last state on screen. m_shown tells Clear and End whether there is a progress
 * line to deal with.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <kiv/Interrupts.h>
#include <kiv/Progress.h>

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

const auto kRedrawInterval = std::chrono::milliseconds(200);

// Rounds to whole seconds before splitting, so 59.6 gives 1:00 and not 0:60; 3661 gives 1:01:01.
std::string Duration(double seconds) {
  const long whole = static_cast<long>(seconds + 0.5);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  }
  return text;
}

// A failed fstat counts as different files, so Photo then names a failure on both streams.
bool SameFile(int a, int b) {
  struct stat first, second;
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

Progress::Progress(bool quiet)
    : m_quiet(quiet),
      m_terminal(isatty(STDERR_FILENO) == 1),
      m_sameStream(SameFile(STDOUT_FILENO, STDERR_FILENO)) {}

void Progress::Begin(const char* what, std::size_t total) {
  m_what = what;
  m_total = total;
  m_balanced = m_failed = m_skipped = m_cancelled = 0;
  m_start = Clock::now();
  Draw(true);
}

void Progress::Photo(PhotoStatus status, const std::string& line) {
  const bool failed = status == PhotoStatus::kFailed;
  switch (status) {
    case PhotoStatus::kOk: ++m_balanced; break;
    case PhotoStatus::kFailed: ++m_failed; break;
    case PhotoStatus::kSkipped: ++m_skipped; break;
    case PhotoStatus::kCancelled: ++m_cancelled; break;
  }
  if (m_quiet && !failed) {
    Draw(false);
    return;
  }
  Clear();
  std::printf("%s\n", line.c_str());
  // The flush makes a closed pipe show up at this line; m_outputClosed keeps the interrupt to a
  // single one.
  if (std::fflush(stdout) != 0 && errno == EPIPE && !m_outputClosed) {
    m_outputClosed = true;
    Interrupt(SIGPIPE);
  }
  // A failure is named on standard error too, unless that is where the
  // line just went.
  if (failed && !m_sameStream) std::fprintf(stderr, "%s\n", line.c_str());
  Draw(true);
}

void Progress::Tick() { Draw(false); }

void Progress::End() {
  if (m_terminal && m_shown) {
    Draw(true);
    std::fputc('\n', stderr);
  }
  m_shown = false;
}

void Progress::Clear() {
  if (m_terminal && m_shown) std::fputs("\r\033[K", stderr);
  m_shown = false;
}

std::string Progress::Line(double elapsed) const {
  const double rate = elapsed > 0 ? m_balanced / elapsed : 0;
  const std::size_t settled = m_balanced + m_failed + m_skipped + m_cancelled;
  // The counts are unsigned: without the test, more outcomes than m_total would wrap to a huge
  // remainder.
  const std::size_t remaining = m_total > settled ? m_total - settled : 0;
  std::string left = "?";
  // Balanced photos alone set the rate: 10 in 20 s with 30 remaining is 0.5 a second, so 60 s,
  // shown as 1:00.
  if (m_balanced > 0 && rate > 0) left = Duration(remaining / rate);
  char text[256];
  std::snprintf(text, sizeof text, "%s: %zu of %zu done, %zu %s, %.1f photos/s, %s left", m_what,
                m_balanced, m_total - m_skipped, m_failed, StatusName(PhotoStatus::kFailed), rate,
                left.c_str());
  return text;
}

void Progress::Draw(bool force) {
  if (!m_terminal || m_quiet || m_total == 0) return;
  const Clock::time_point now = Clock::now();
  // Forced draws set m_drawn too, so a Tick within 200 ms of one draws nothing.
  if (!force && now - m_drawn < kRedrawInterval) return;
  m_drawn = now;
  const std::string line = Line(std::chrono::duration<double>(now - m_start).count());
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
  m_shown = true;
}

}  // namespace kiv
