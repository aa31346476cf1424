// What kivbalance shows while it works: a line per photo on standard output
// whatever standard error is (failures also named on standard error), and
// on a terminal one progress line on standard error.
#ifndef KIV_KIVBALANCE_PROGRESS_H
#define KIV_KIVBALANCE_PROGRESS_H

#include <chrono>
#include <string>

#include <kiv/PhotoStatus.h>

namespace kiv {

class Progress {
 public:
  // quiet: only failures get a line.
  explicit Progress(bool quiet);

  // A new pass over `total` photos ("balancing", "estimating").
  void Begin(const char* what, std::size_t total);

  // A photo is done: `line` is its outcome line ("ok REL -> OUT (R, G, B)").
  // Standard output found closed (a reader such as head gone) interrupts
  // the run as SIGPIPE.
  void Photo(PhotoStatus status, const std::string& line);

  // Redraws the progress line now and then.
  void Tick();

  // Ends the progress line.
  void End();

  // The progress line as drawn after `elapsed` seconds: only photos
  // balanced in this run count as done work and give the rate.
  std::string Line(double elapsed) const;

 private:
  void Draw(bool force);
  void Clear();

  bool m_quiet;
  bool m_terminal;
  bool m_sameStream;  // standard output and error are one file
  const char* m_what = "";
  std::size_t m_total = 0;
  std::size_t m_balanced = 0;
  std::size_t m_failed = 0;
  std::size_t m_skipped = 0;
  std::size_t m_cancelled = 0;
  std::chrono::steady_clock::time_point m_start;
  std::chrono::steady_clock::time_point m_drawn;
  bool m_shown = false;
  bool m_outputClosed = false;
};

}  // namespace kiv

#endif
