#include <cstdio>
#include <map>

#include <kiv/Messages.h>
#include <kiv/RunLines.h>

namespace kiv {

std::string PhotoLine(const Photo& photo, const ReportRow& row, bool verbose) {
  // Names that could break the line or reach the terminal as a command are
  // quoted and escaped; whatever a message holds stays on the line.
  std::string line = std::string(StatusName(row.m_status)) + " " + Shown(photo.m_relative);
  switch (row.m_status) {
    case PhotoStatus::kFailed: return line + ": " + Printable(row.m_message);
    case PhotoStatus::kCancelled: return line;
    case PhotoStatus::kSkipped: return line + " -> " + Shown(photo.m_output);
    case PhotoStatus::kOk: break;
  }
  // Balanced, the correction applied; estimated only, the estimate.
  if (!row.m_output.empty()) line += " -> " + Shown(photo.m_output);
  const std::optional<Correction>& shown = row.m_output.empty() ? row.m_estimate : row.m_applied;
  if (shown) line += " " + CorrectionShown(*shown);
  if (verbose) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, " %.2f s", row.m_seconds);
    if (row.m_estimate) line += " estimate " + CorrectionShown(*row.m_estimate);
    line += seconds;
  }
  // Done, the note on a profile that was not used.
  if (!row.m_message.empty()) line += ": " + Printable(row.m_message);
  const std::string marks = RowMarks(row);
  return marks.empty() ? line : line + "; marked: " + marks;
}

std::string StoppedLine(const BalanceOptions& options, const std::vector<ReportRow>& rows,
                        std::size_t photos) {
  std::map<PhotoStatus, std::size_t> count;
  for (const ReportRow& row : rows) ++count[row.m_status];
  // Skipped and failed photos are named only when there are any, so that
  // the counts add up to the run's photos.
  std::string line = "stopped: " + std::to_string(count[PhotoStatus::kOk]) + " balanced, ";
  for (const PhotoStatus status : {PhotoStatus::kSkipped, PhotoStatus::kFailed}) {
    if (count[status] > 0) line += std::to_string(count[status]) + " " + StatusName(status) + ", ";
  }
  line += std::to_string(count[PhotoStatus::kCancelled]) + " " +
          StatusName(PhotoStatus::kCancelled) + ", " + std::to_string(photos - rows.size()) +
          " not started";
  if (!options.m_report.empty()) line += "; report " + options.m_report;
  if (!options.m_sheet.empty()) line += "; sheet " + options.m_sheet;
  return line + "; run the same command with --skip-existing to go on";
}

std::string SummaryLine(const BalanceOptions& options, const std::vector<ReportRow>& rows) {
  std::map<PhotoStatus, std::size_t> count;
  for (const ReportRow& row : rows) ++count[row.m_status];
  return "done: " + std::to_string(count[PhotoStatus::kOk]) +
         (options.m_estimateOnly ? " estimated, " : " balanced, ") +
         std::to_string(count[PhotoStatus::kSkipped]) + " " + StatusName(PhotoStatus::kSkipped) +
         ", " + std::to_string(count[PhotoStatus::kFailed]) + " " +
         StatusName(PhotoStatus::kFailed);
}

std::string NoPhotosLine(const BalanceOptions& options) {
  std::string inputs;
  for (const std::string& input : options.m_inputs) {
    inputs += (inputs.empty() ? "" : ", ") + Quoted(input);
  }
  return "no photos found in " + inputs + " (looked for " + PhotoSuffixList() + ")";
}

}  // namespace kiv
