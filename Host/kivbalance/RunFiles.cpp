#include <map>

#include <kiv/OutputRecord.h>
#include <kiv/RunFiles.h>

namespace kiv {

namespace {

std::map<std::string, const Photo*> ByRelativePath(const std::vector<Photo>& photos) {
  std::map<std::string, const Photo*> found;
  for (const Photo& photo : photos) found[photo.m_relative] = &photo;
  return found;
}

}  // namespace

std::vector<SheetPhoto> SheetPhotos(const std::vector<ReportRow>& rows,
                                    const std::vector<Photo>& photos, const std::string& folder) {
  const std::map<std::string, const Photo*> byPath = ByRelativePath(photos);
  std::vector<SheetPhoto> sheet;
  for (const ReportRow& row : rows) {
    const Photo& photo = *byPath.at(row.m_input);
    SheetPhoto entry;
    entry.m_relative = row.m_input;
    entry.m_inputPath = photo.m_inputPath;
    if (!row.m_output.empty() || row.m_status == PhotoStatus::kSkipped) {
      entry.m_outputPath = photo.m_outputPath;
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

void WriteRunFiles(const BalanceOptions& options, const std::string& sheet,
                   const std::vector<Photo>& photos, const std::vector<ReportRow>& rows,
                   std::vector<std::string>* errors) {
  std::string error;
  if (!options.m_report.empty() && !WriteReport(options.m_report, rows, &error)) {
    errors->push_back(error);
  }
  if (!sheet.empty() && !WriteContactSheet(sheet, SheetPhotos(rows, photos, ThumbnailFolder(sheet)),
                                           options.m_sheetSize, &error)) {
    errors->push_back(error);
  }
  const std::map<std::string, const Photo*> byPath = ByRelativePath(photos);
  std::vector<std::string> written;
  for (const ReportRow& row : rows) {
    if (!row.m_output.empty()) written.push_back(byPath.at(row.m_input)->m_outputPath);
  }
  if (!RecordOutputs(written, &error)) errors->push_back(error);
}

}  // namespace kiv
