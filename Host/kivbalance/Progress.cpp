#include "Progress.h"

#include <unistd.h>

#include <cstdio>

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

const auto kRedrawInterval = std::chrono::milliseconds(200);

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

}  // namespace

Progress::Progress(bool quiet) : m_quiet(quiet), m_terminal(isatty(STDERR_FILENO) == 1) {}

void Progress::Begin(const char* what, std::size_t total) {
  m_what = what;
  m_total = total;
  m_done = 0;
  m_failed = 0;
  m_start = Clock::now();
  Draw(true);
}

void Progress::Done(const std::string& line) {
  ++m_done;
  if (m_terminal) {
    Draw(false);
  } else if (!m_quiet) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
}

void Progress::Failed(const std::string& line) {
  ++m_done;
  ++m_failed;
  Clear();
  std::fprintf(stderr, "%s\n", line.c_str());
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
}

void Progress::Draw(bool force) {
  if (!m_terminal || m_quiet || m_total == 0) return;
  const Clock::time_point now = Clock::now();
  if (!force && now - m_drawn < kRedrawInterval) return;
  m_drawn = now;
  const double elapsed = std::chrono::duration<double>(now - m_start).count();
  const double rate = elapsed > 0 ? m_done / elapsed : 0;
  std::string left = "?";
  if (m_done > 0) left = Duration((m_total - m_done) / rate);
  std::fprintf(stderr, "\r\033[K%s: %zu of %zu done, %zu failed, %.1f photos/s, %s left", m_what,
               m_done, m_total, m_failed, rate, left.c_str());
  std::fflush(stderr);
  m_shown = true;
}

}  // namespace kiv
