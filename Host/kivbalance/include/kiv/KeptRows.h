// The rows a run keeps of the runs before it: a re-run, a resume (after
// Ctrl-C or SIGKILL) or a run with decisions updates the rows of its report
// and its sheet, and never drops one. Each file of rows (the report, the
// sheet's record of its rows) has a journal beside it while a run goes,
// "DIR/.NAME.journal", to which each photo's row is added as it is decided:
// a run killed before it could write its files leaves its rows there, and
// the next run takes them.
#ifndef KIV_KIVBALANCE_KEPTROWS_H
#define KIV_KIVBALANCE_KEPTROWS_H

#include <string>
#include <vector>

#include <kiv/Report.h>

namespace kiv {

// `later` over `earlier`, one row a photo, in natural order: a later row
// replaces the earlier one of its photo, but a photo skipped later keeps an
// earlier ok row (what made its output).
std::vector<ReportRow> MergeRows(const std::vector<ReportRow>& earlier,
                                 const std::vector<ReportRow>& later);

// The journal of the file at `path`.
std::string JournalPath(const std::string& path);

class KeptRows {
 public:
  // `paths`: the file holds the photos' paths too (the sheet's record).
  KeptRows(const std::string& path, bool paths);
  ~KeptRows();
  KeptRows(const KeptRows&) = delete;
  KeptRows& operator=(const KeptRows&) = delete;

  // Reads the earlier rows (the file's, and over them a journal's that a
  // killed run left, which go into the file at once) and starts this run's
  // journal. False with a message when they cannot be read or the journal
  // cannot be made: the run is refused before any photo starts.
  bool Begin(std::string* error);

  // Adds a photo's row to the journal as it is decided.
  void Note(const ReportRow& row);

  // The earlier rows merged with `rows`.
  std::vector<ReportRow> Merged(const std::vector<ReportRow>& rows) const;

  // Writes the file with the earlier rows merged with `rows`, and removes
  // the journal once it has; false with a message (the journal then stays).
  bool Finish(const std::vector<ReportRow>& rows, std::string* error);

 private:
  std::string m_path;
  bool m_paths;
  std::vector<ReportRow> m_earlier;
  int m_journal = -1;
};

}  // namespace kiv

#endif
