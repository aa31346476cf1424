// The run's report: one CSV row per photo (RFC 4180), written atomically,
// and read back for --offsets-from.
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
  std::optional<double> m_confidence;  // not in the file: for the contact sheet
  double m_seconds = 0;
  std::string m_message;
};

// The file holds the header and the rows, or is left as it was.
bool WriteReport(const std::string& path, const std::vector<ReportRow>& rows, std::string* error);

// The estimates of a report, by relative path (nothing for a photo whose
// estimate failed), and the method that made them (empty when none has
// one; a report of two methods is refused). Header rows repeated by
// concatenation are skipped.
bool ReadReportEstimates(const std::string& path,
                         std::map<std::string, std::optional<Correction>>* estimates,
                         std::string* method, std::string* error);

}  // namespace kiv

#endif
