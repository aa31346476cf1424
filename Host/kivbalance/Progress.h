// What kivbalance shows while it works: on a terminal one progress line,
// otherwise one line per photo; failures always, on standard error.
#ifndef KIV_KIVBALANCE_PROGRESS_H
#define KIV_KIVBALANCE_PROGRESS_H

#include <chrono>
#include <string>

namespace kiv {

class Progress {
 public:
  explicit Progress(bool quiet);

  // A new pass over `total` photos ("balancing", "estimating").
  void Begin(const char* what, std::size_t total);

  // A photo is done: `line` is its outcome line ("ok REL -> OUT (R, G, B)").
  void Done(const std::string& line);
  void Failed(const std::string& line);

  // Redraws the progress line now and then.
  void Tick();

  // Ends the progress line.
  void End();

 private:
  void Draw(bool force);
  void Clear();

  bool m_quiet;
  bool m_terminal;
  const char* m_what = "";
  std::size_t m_total = 0;
  std::size_t m_done = 0;
  std::size_t m_failed = 0;
  std::chrono::steady_clock::time_point m_start;
  std::chrono::steady_clock::time_point m_drawn;
  bool m_shown = false;
};

}  // namespace kiv

#endif
