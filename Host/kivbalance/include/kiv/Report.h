// The run's report: one CSV row per photo (RFC 4180), written atomically,
// and read back for --offsets-from and to merge a later run's rows.
#ifndef KIV_KIVBALANCE_REPORT_H
#define KIV_KIVBALANCE_REPORT_H

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <kiv/Correction.h>
#include <kiv/PhotoStatus.h>

namespace kiv {

struct ReportRow {
  std::string m_input;   // the relative path
  std::string m_output;  // empty when nothing was written
  PhotoStatus m_status = PhotoStatus::kFailed;
  std::string m_method;
  std::optional<Correction> m_estimate;
  std::optional<Correction> m_applied;
  std::optional<double> m_confidence;
  double m_seconds = 0;
  std::string m_message;
  // Absolute; in the sheet's record of its rows, not in the report.
  std::string m_inputPath;
  std::string m_outputPath;
};

// Why the row is marked by the sheet's rule (MarkReason), empty when it is
// not: the report's `marked` column and the photo's line say so.
std::string RowMarks(const ReportRow& row);

// The file holds the header and the rows, or is left as it was. With
// `paths`, two columns more (input_path, output_path): the sheet's record.
bool WriteReport(const std::string& path, const std::vector<ReportRow>& rows, std::string* error,
                 bool paths = false);

// One row as WriteReport writes it, line break included.
std::string ReportLine(const ReportRow& row, bool paths = false);

// The header line WriteReport writes.
std::string ReportHeader(bool paths = false);

// Every row of a report (or of the sheet's record), in the file's order,
// repeated headers skipped; none when there is no file. Columns are found
// by name: only `input` must be there.
bool ReadReportRows(const std::string& path, std::vector<ReportRow>* rows, std::string* error);

// The records of the CSV file at `path` (RFC 4180), each a list of
// fields; none when there is no file and `missingIsEmpty`.
bool ReadCsv(const std::string& path, bool missingIsEmpty,
             std::vector<std::vector<std::string>>* records, std::string* error);

// The estimates of a report, by relative path (nothing for a photo whose
// estimate failed), and the method that made them (empty when none has
// one; a report of two methods is refused). Header rows repeated by
// concatenation are skipped. `reasons` (when not null) gets the message of
// each photo without an estimate that has one.
bool ReadReportEstimates(const std::string& path,
                         std::map<std::string, std::optional<Correction>>* estimates,
                         std::string* method, std::string* error,
                         std::map<std::string, std::string>* reasons = nullptr);

}  // namespace kiv

#endif
