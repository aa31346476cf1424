// What a run leaves besides its photos, written once it ends (also after
// Ctrl-C): the report, the contact sheet with the record of its rows, and
// the record of the outputs.
#ifndef KIV_KIVBALANCE_RUNFILES_H
#define KIV_KIVBALANCE_RUNFILES_H

#include <memory>
#include <string>
#include <vector>

#include <kiv/ContactSheet.h>
#include <kiv/KeptRows.h>
#include <kiv/Options.h>
#include <kiv/Report.h>

namespace kiv {

// The sheet's entries for `rows` (with the photos' paths), their
// thumbnails in `folder`.
std::vector<SheetPhoto> SheetPhotos(const std::vector<ReportRow>& rows, const std::string& folder);

// Where the sheet at `page` keeps its rows, paths and all, for the runs
// after: in its thumbnail folder.
std::string SheetRecordPath(const std::string& page);

// The files of a run: the report (with --report) and the sheet at `sheet`
// (absolute; empty: none), each keeping the rows of the runs before, and
// the record of the outputs written.
class RunFiles {
 public:
  RunFiles(const BalanceOptions& options, const std::string& sheet);

  // Reads what the files keep of earlier runs and starts their journals
  // (KeptRows.h); false with a message when that cannot be done.
  bool Begin(std::string* error);

  // A photo's row, as the photo is decided.
  void Note(const ReportRow& row);

  // Writes the files once the photos came to `rows`; each file that cannot
  // be written is a message in `errors`, the others are still written.
  void Write(const std::vector<ReportRow>& rows, std::vector<std::string>* errors);

 private:
  std::unique_ptr<KeptRows> m_report;
  std::unique_ptr<KeptRows> m_sheetRows;
  std::string m_sheet;
  unsigned int m_sheetSize;
};

}  // namespace kiv

#endif
