#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <kiv/Report.h>
#include <kiv/TextFile.h>

namespace kiv {

namespace {

const char* const kColumns[] = {"input", "output", "status", "est_red", "est_green", "est_blue",
                                "red",   "green",  "blue",   "seconds", "message"};

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

void AppendField(std::string* line, const std::string& field) {
  if (!line->empty() && line->back() != '\n') *line += ',';
  if (field.find_first_of(",\"\r\n") == std::string::npos) {
    *line += field;
    return;
  }
  *line += '"';
  for (const char c : field) {
    if (c == '"') *line += '"';
    *line += c;
  }
  *line += '"';
}

void AppendOffsets(std::string* line, const std::optional<Offsets>& offsets) {
  for (int c = 0; c < 3; ++c) AppendField(line, offsets ? std::to_string((*offsets)[c]) : "");
}

std::string FormatRow(const ReportRow& row) {
  std::string line;
  AppendField(&line, row.m_input);
  AppendField(&line, row.m_output);
  AppendField(&line, row.m_status);
  AppendOffsets(&line, row.m_estimate);
  AppendOffsets(&line, row.m_applied);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", row.m_seconds);
  AppendField(&line, seconds);
  AppendField(&line, row.m_message);
  return line + "\r\n";
}

bool ParseInteger(const std::string& text, int* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || parsed < -100000 || parsed > 100000) return false;
  *value = static_cast<int>(parsed);
  return true;
}

// Splits CSV text into records of fields.
bool ParseCsv(const std::string& text, std::vector<std::vector<std::string>>* records,
              std::string* error) {
  records->clear();
  std::vector<std::string> record;
  std::string field;
  bool quoted = false;
  bool fieldStarted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        quoted = false;
      }
      continue;
    }
    if (c == '"' && field.empty() && !fieldStarted) {
      quoted = true;
      fieldStarted = true;
    } else if (c == ',') {
      record.push_back(field);
      field.clear();
      fieldStarted = false;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      record.push_back(field);
      records->push_back(record);
      record.clear();
      field.clear();
      fieldStarted = false;
    } else {
      field += c;
      fieldStarted = true;
    }
  }
  if (quoted) {
    *error = "unterminated quoted field";
    return false;
  }
  if (fieldStarted || !record.empty()) {
    record.push_back(field);
    records->push_back(record);
  }
  return true;
}

}  // namespace

bool WriteReport(const std::string& path, const std::vector<ReportRow>& rows, std::string* error) {
  std::string text;
  for (const char* column : kColumns) AppendField(&text, column);
  text += "\r\n";
  for (const ReportRow& row : rows) text += FormatRow(row);

  return WriteFileAtomically(path, text, error);
}

bool ReadReportEstimates(const std::string& path,
                         std::map<std::string, std::optional<Offsets>>* estimates,
                         std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot read " + Quoted(path) + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream content;
  content << file.rdbuf();
  std::vector<std::vector<std::string>> records;
  std::string message;
  if (!ParseCsv(content.str(), &records, &message)) {
    *error = Quoted(path) + ": " + message;
    return false;
  }
  if (records.empty()) {
    *error = Quoted(path) + ": empty report";
    return false;
  }
  const std::vector<std::string>& header = records[0];
  int columns[4] = {-1, -1, -1, -1};
  const char* const wanted[4] = {"input", "est_red", "est_green", "est_blue"};
  for (int k = 0; k < 4; ++k) {
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (header[i] == wanted[k]) columns[k] = static_cast<int>(i);
    }
    if (columns[k] < 0) {
      *error = Quoted(path) + ": no column " + wanted[k];
      return false;
    }
  }
  for (std::size_t r = 1; r < records.size(); ++r) {
    const std::vector<std::string>& record = records[r];
    if (record == header) continue;
    if (record.size() != header.size()) {
      *error = Quoted(path) + ": row " + std::to_string(r + 1) + " has " +
               std::to_string(record.size()) + " fields, the header " +
               std::to_string(header.size());
      return false;
    }
    const std::string& input = record[columns[0]];
    Offsets offsets;
    bool complete = true;
    bool empty = true;
    for (int c = 0; c < 3; ++c) {
      const std::string& text = record[columns[c + 1]];
      if (!text.empty()) empty = false;
      if (!ParseInteger(text, &offsets[c])) complete = false;
    }
    if (!complete && !empty) {
      *error = Quoted(path) + ": row " + std::to_string(r + 1) + ": bad estimate";
      return false;
    }
    // A later row with an estimate wins (a retried photo); one without
    // never hides an estimate.
    if (complete) {
      (*estimates)[input] = offsets;
    } else {
      estimates->emplace(input, std::nullopt);
    }
  }
  return true;
}

}  // namespace kiv
