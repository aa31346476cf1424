/*
 * Carries a run's rows into its report and its contact sheet, and records the output files. Begin
 * comes before the work, Note takes each row as it is settled, and Write finishes everything from
 * the full list of rows. The report and the sheet each have their own KeptRows, and a null pointer
 * stands for one that was not asked for.
 */
#include <initializer_list>

#include <kiv/OutputRecord.h>
#include <kiv/RunFiles.h>

namespace kiv {

std::vector<SheetPhoto> SheetPhotos(const std::vector<ReportRow>& rows, const std::string& folder) {
  std::vector<SheetPhoto> sheet;
  for (const ReportRow& row : rows) {
    SheetPhoto entry;
    entry.m_relative = row.m_input;
    entry.m_inputPath = row.m_inputPath;
    // A skipped photo may have an empty m_output and still have a file at m_outputPath, so its
    // path is passed on too. For other rows without an output the path is left out.
    if (!row.m_output.empty() || row.m_status == PhotoStatus::kSkipped) {
      entry.m_outputPath = row.m_outputPath;
    }
    entry.m_status = row.m_status;
    entry.m_method = row.m_method;
    entry.m_estimate = row.m_estimate;
    entry.m_applied = row.m_applied;
    entry.m_confidence = row.m_confidence;
    entry.m_message = row.m_message;
    entry.m_thumbnails = ThumbnailPrefix(folder, row.m_input);
    sheet.push_back(entry);
  }
  return sheet;
}

// The sheet's rows lie in its thumbnail folder, so they are found again from the page's path
// alone.
std::string SheetRecordPath(const std::string& page) { return ThumbnailFolder(page) + "/rows.csv"; }

RunFiles::RunFiles(const BalanceOptions& options, const std::string& sheet)
    : m_sheet(sheet), m_sheetSize(options.m_sheetSize) {
  if (!options.m_report.empty()) m_report = std::make_unique<KeptRows>(options.m_report, false);
  if (!sheet.empty()) m_sheetRows = std::make_unique<KeptRows>(SheetRecordPath(sheet), true);
}

// Stops at the first failure, with the report tried before the sheet.
bool RunFiles::Begin(std::string* error) {
  for (KeptRows* kept : {m_report.get(), m_sheetRows.get()}) {
    if (kept != nullptr && !kept->Begin(error)) return false;
  }
  return true;
}

void RunFiles::Note(const ReportRow& row) {
  for (KeptRows* kept : {m_report.get(), m_sheetRows.get()}) {
    if (kept != nullptr) kept->Note(row);
  }
}

// A failure in one part does not stop the others; each adds its own message to errors.
void RunFiles::Write(const std::vector<ReportRow>& rows, std::vector<std::string>* errors) {
  std::string error;
  if (m_report && !m_report->Finish(rows, &error)) errors->push_back(error);
  if (m_sheetRows) {
    // The page is made from the merged rows, while Finish below is given this run's rows alone.
    const std::vector<ReportRow> shown = m_sheetRows->Merged(rows);
    if (!WriteContactSheet(m_sheet, SheetPhotos(shown, ThumbnailFolder(m_sheet)), m_sheetSize,
                           &error)) {
      // The sheet's rows are finished only once the page has been written.
      errors->push_back(error);
    } else if (!m_sheetRows->Finish(rows, &error)) {
      errors->push_back(error);
    }
  }
  // A skipped photo's output is this command's too: recorded again, as the
  // run that wrote it may have been killed before it could record it.
  std::vector<std::string> written;
  for (const ReportRow& row : rows) {
    if (!row.m_output.empty() || row.m_status == PhotoStatus::kSkipped) {
      written.push_back(row.m_outputPath);
    }
  }
  if (!RecordOutputs(written, &error)) errors->push_back(error);
}

}  // namespace kiv
