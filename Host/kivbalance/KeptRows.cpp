/*
 * Keeps a report whole across runs that may be killed. Begin reads the rows already in the report
 * and in a journal left beside it, merges them and starts an empty journal; Note appends each row
 * it is given; Finish writes the merged report and drops the journal. Begin has to run first,
 * because Merged and Finish build on the rows it loaded, and a negative m_journal means that no
 * journal is open.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <kiv/KeptRows.h>
#include <kiv/Messages.h>
#include <kiv/NaturalOrder.h>
#include <kiv/WriteAll.h>

namespace kiv {

std::vector<ReportRow> MergeRows(const std::vector<ReportRow>& earlier,
                                 const std::vector<ReportRow>& later) {
  std::map<std::string, ReportRow> byInput;
  for (const ReportRow& row : earlier) byInput[row.m_input] = row;
  for (const ReportRow& row : later) {
    const auto found = byInput.find(row.m_input);
    // A photo that was done before and is skipped now keeps its kOk row; a skip still replaces a
    // failed row or fills an absent one.
    if (row.m_status == PhotoStatus::kSkipped && found != byInput.end() &&
        found->second.m_status == PhotoStatus::kOk) {
      continue;
    }
    byInput[row.m_input] = row;
  }
  std::vector<ReportRow> merged;
  for (const auto& entry : byInput) merged.push_back(entry.second);
  std::sort(merged.begin(), merged.end(), [](const ReportRow& a, const ReportRow& b) {
    return NaturalLess(a.m_input, b.m_input);
  });
  return merged;
}

std::string JournalPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  // photos/r.csv gives photos/.r.csv.journal, in the same folder.
  return path.substr(0, name) + "." + path.substr(name) + ".journal";
}

KeptRows::KeptRows(const std::string& path, bool paths) : m_path(path), m_paths(paths) {}

KeptRows::~KeptRows() {
  if (m_journal >= 0) close(m_journal);
}

bool KeptRows::Begin(std::string* error) {
  const std::string journal = JournalPath(m_path);
  std::vector<ReportRow> left;
  if (!ReadReportRows(m_path, &m_earlier, error) || !ReadReportRows(journal, &left, error)) {
    return false;
  }
  if (!left.empty()) {
    m_earlier = MergeRows(m_earlier, left);
    // The leftover rows must be in the report before the open below empties the journal, their
    // only other copy.
    if (!WriteReport(m_path, m_earlier, error, m_paths)) return false;
  }
  m_journal = open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
  const std::string header = ReportHeader(m_paths);
  if (m_journal < 0 || !WriteAll(m_journal, header.data(), header.size())) {
    *error = Cannot("write", journal, std::strerror(errno));
    return false;
  }
  return true;
}

void KeptRows::Note(const ReportRow& row) {
  // A journal that cannot be written only loses what a killed run would
  // have kept: the file itself is still written at the end.
  const std::string line = ReportLine(row, m_paths);
  if (m_journal >= 0 && !WriteAll(m_journal, line.data(), line.size())) {
    close(m_journal);
    m_journal = -1;
  }
}

std::vector<ReportRow> KeptRows::Merged(const std::vector<ReportRow>& rows) const {
  return MergeRows(m_earlier, rows);
}

bool KeptRows::Finish(const std::vector<ReportRow>& rows, std::string* error) {
  // If this fails the journal stays, so a later Begin can still take up its rows.
  if (!WriteReport(m_path, Merged(rows), error, m_paths)) return false;
  if (m_journal >= 0) close(m_journal);
  m_journal = -1;
  unlink(JournalPath(m_path).c_str());
  return true;
}

}  // namespace kiv
