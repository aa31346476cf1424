// The run's report: one CSV row per photo (RFC 4180), written atomically,
// and read back for --offsets-from.
#ifndef KIV_KIVBALANCE_REPORT_H
#define KIV_KIVBALANCE_REPORT_H

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <kiv/SeriesOffsets.h>

namespace kiv {

struct ReportRow {
  std::string m_input;   // the relative path
  std::string m_output;  // empty when nothing was written
  std::string m_status;  // ok, failed, skipped or cancelled
  std::optional<Offsets> m_estimate;
  std::optional<Offsets> m_applied;
  double m_seconds = 0;
  std::string m_message;
};

// The file holds the header and the rows, or is left as it was.
bool WriteReport(const std::string& path, const std::vector<ReportRow>& rows, std::string* error);

// The estimates of a report, by relative path (nothing for a photo whose
// estimate failed). Header rows repeated by concatenation are skipped.
bool ReadReportEstimates(const std::string& path,
                         std::map<std::string, std::optional<Offsets>>* estimates,
                         std::string* error);

}  // namespace kiv

#endif
