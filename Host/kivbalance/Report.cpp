/*
 * Turns report rows into CSV text and back. WriteReport joins ReportHeader and one ReportLine per
 * row and hands the whole text to WriteFileAtomically. In the other direction ReadCsv splits a
 * file into records, from which ReadReportRows rebuilds full rows and ReadReportEstimates takes
 * just the estimates by input. Both readers find columns by the names in the first record, so
 * column order is free when reading, and both pass over later records equal to that header.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include <kiv/ContactSheet.h>
#include <kiv/Messages.h>
#include <kiv/Report.h>
#include <kiv/TextFile.h>

namespace kiv {

namespace {

// ReportLine appends its fields in this order without looking here, so a column added or moved
// must change in both places. ReadReportRows looks the same names up as literals.
const char* const kColumns[] = {"input",     "output",   "status",     "method", "est_red",
                                "est_green", "est_blue", "red",        "green",  "blue",
                                "seconds",   "message",  "confidence", "marked"};
const char* const kPathColumns[] = {"input_path", "output_path"};

// Offsets in a report are whole numbers of any size a person may have
// written there; the workers take only -255..255.
const int kReportOffsetLimit = 100000;

// Quotes a field only if it holds a comma, a quote or a line break, and doubles the quotes inside:
// a"b,c is written as "a""b,c". ParseCsv undoes exactly this.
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

// Adds three fields in either case, empty ones for a missing correction, so that the columns after
// it keep their places.
void AppendCorrection(std::string* line, const std::optional<Correction>& correction) {
  const std::string text = correction ? CorrectionText(*correction) : "";
  std::size_t start = 0;
  for (int c = 0; c < 3; ++c) {
    // The third part runs to the end of the text, as no comma follows it. For 3,-1,0 the parts
    // start at 0, 2 and 5.
    const std::size_t comma = c == 2 ? text.size() : text.find(',', start);
    AppendField(line, correction ? text.substr(start, comma - start) : "");
    start = comma + 1;
  }
}

// Splits CSV text into records of fields.
bool ParseCsv(const std::string& text, std::vector<std::vector<std::string>>* records,
              std::string* error) {
  records->clear();
  std::vector<std::string> record;
  std::string field;
  bool quoted = false;
  // Set once the current field has had a character or an opening quote. It tells a quoted empty
  // field from no field at all, so a file ending in "" without a line break still yields that last
  // field.
  bool fieldStarted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        // Commas and line breaks inside quotes are plain content, so one record may span several
        // lines of the file.
        field += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        quoted = false;
      }
      continue;
    }
    // A quote opens a quoted field only at the field's start; in a"b it is kept as an ordinary
    // character.
    if (c == '"' && field.empty() && !fieldStarted) {
      quoted = true;
      fieldStarted = true;
    } else if (c == ',') {
      record.push_back(field);
      field.clear();
      fieldStarted = false;
    } else if (c == '\n' || c == '\r') {
      // CR LF ends one record, not two; a lone CR or LF ends one as well. An empty line gives a
      // record of one empty field.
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
  // The last record may lack its line break. A trailing comma leaves record non-empty, so the
  // empty field after it is still added.
  if (fieldStarted || !record.empty()) {
    record.push_back(field);
    records->push_back(record);
  }
  return true;
}

}  // namespace

// With missingIsEmpty a file that does not exist is a success and leaves records as the caller
// passed it; other open errors still fail. Binary mode leaves line ends to ParseCsv.
bool ReadCsv(const std::string& path, bool missingIsEmpty,
             std::vector<std::vector<std::string>>* records, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    if (missingIsEmpty && errno == ENOENT) return true;
    *error = Cannot("read", path, std::strerror(errno));
    return false;
  }
  std::ostringstream content;
  content << file.rdbuf();
  std::string message;
  if (!ParseCsv(content.str(), records, &message)) {
    *error = Quoted(path) + ": " + message;
    return false;
  }
  return true;
}

// Fills in only the estimate, the applied correction and the confidence, so the reason must follow
// from these. An empty result means the row is not marked, which ReportLine writes as an empty
// field.
std::string RowMarks(const ReportRow& row) {
  SheetPhoto photo;
  photo.m_estimate = row.m_estimate;
  photo.m_applied = row.m_applied;
  photo.m_confidence = row.m_confidence;
  return MarkReason(photo);
}

std::string ReportHeader(bool paths) {
  std::string line;
  for (const char* column : kColumns) AppendField(&line, column);
  if (paths) {
    for (const char* column : kPathColumns) AppendField(&line, column);
  }
  return line + "\r\n";
}

std::string ReportLine(const ReportRow& row, bool paths) {
  std::string line;
  AppendField(&line, row.m_input);
  AppendField(&line, row.m_output);
  AppendField(&line, StatusName(row.m_status));
  AppendField(&line, row.m_method);
  AppendCorrection(&line, row.m_estimate);
  AppendCorrection(&line, row.m_applied);
  char number[32];
  std::snprintf(number, sizeof number, "%.3f", row.m_seconds);
  AppendField(&line, number);
  AppendField(&line, row.m_message);
  // An unknown confidence becomes an empty field, not 0.0000; the 0.0 only gives snprintf a value.
  // The buffer can be reused because AppendField has already copied the seconds.
  std::snprintf(number, sizeof number, "%.4f", row.m_confidence ? *row.m_confidence : 0.0);
  AppendField(&line, row.m_confidence ? number : "");
  AppendField(&line, RowMarks(row).empty() ? "" : "yes");
  if (paths) {
    AppendField(&line, row.m_inputPath);
    AppendField(&line, row.m_outputPath);
  }
  return line + "\r\n";
}

bool WriteReport(const std::string& path, const std::vector<ReportRow>& rows, std::string* error,
                 bool paths) {
  std::string text = ReportHeader(paths);
  for (const ReportRow& row : rows) text += ReportLine(row, paths);
  return WriteFileAtomically(path, text, error);
}

// A missing or empty file gives no rows and succeeds. After a failure, rows may hold the rows read
// before the bad one.
bool ReadReportRows(const std::string& path, std::vector<ReportRow>* rows, std::string* error) {
  rows->clear();
  std::vector<std::vector<std::string>> records;
  if (!ReadCsv(path, true, &records, error)) return false;
  if (records.empty()) return true;
  const std::vector<std::string>& header = records[0];
  std::map<std::string, std::size_t> column;
  // emplace keeps the first of two columns with the same name.
  for (std::size_t i = 0; i < header.size(); ++i) column.emplace(header[i], i);
  if (!column.count("input")) {
    *error = Quoted(path) + ": no column input";
    return false;
  }
  for (std::size_t r = 1; r < records.size(); ++r) {
    const std::vector<std::string>& record = records[r];
    // A repeated header is no data, so reports joined end to end can be read.
    if (record == header) continue;
    // Counts records with the header as row 1, so records[1] is reported as row 2. Quoted line
    // breaks can make this differ from the line in the file.
    const std::string where = Quoted(path) + ": row " + std::to_string(r + 1);
    // Equal lengths keep each index taken from the header within the record.
    if (record.size() != header.size()) {
      *error = where + " has " + std::to_string(record.size()) + " fields, the header " +
               std::to_string(header.size());
      return false;
    }
    // A column the header lacks reads as empty, so optional columns need no case of their own
    // below.
    auto field = [&](const char* name) {
      const auto found = column.find(name);
      return found == column.end() ? std::string() : record[found->second];
    };
    ReportRow row;
    row.m_input = field("input");
    row.m_output = field("output");
    row.m_method = column.count("method") ? field("method") : kOffsetsMethod;
    row.m_message = field("message");
    row.m_inputPath = field("input_path");
    row.m_outputPath = field("output_path");
    // strtod gives 0 for an empty or non-numeric text, so a bad number of seconds does not reject
    // the row.
    row.m_seconds = std::strtod(field("seconds").c_str(), nullptr);
    if (!field("confidence").empty()) {
      row.m_confidence = std::strtod(field("confidence").c_str(), nullptr);
    }
    if (!ParseStatus(field("status"), &row.m_status)) {
      *error = where + ": unknown status " + Quoted(field("status"));
      return false;
    }
    const bool gains = IsGainMethod(row.m_method);
    // Runs twice: est_red, est_green and est_blue fill the estimate, then red, green and blue the
    // applied correction.
    for (const auto& part :
         {std::make_pair("est_", &row.m_estimate), std::make_pair("", &row.m_applied)}) {
      const std::string prefix = part.first;
      const std::string text = field((prefix + "red").c_str()) + "," +
                               field((prefix + "green").c_str()) + "," +
                               field((prefix + "blue").c_str());
      // Three empty fields mean that there is no value, and the optional stays unset. A partly
      // filled triple such as 3,,0 goes on to ParseCorrection.
      if (text == ",,") continue;
      Correction correction;
      if (!ParseCorrection(text, gains, kReportOffsetLimit, &correction)) {
        *error = where + ": bad " + (prefix.empty() ? "correction" : "estimate");
        return false;
      }
      *part.second = correction;
    }
    rows->push_back(row);
  }
  return true;
}

// Unlike ReadReportRows, treats a missing or empty file as an error. Entries are added to
// estimates without clearing it first. An input whose rows hold no estimate is still entered, with
// an empty optional, so the caller can tell it from an input not in the report.
bool ReadReportEstimates(const std::string& path,
                         std::map<std::string, std::optional<Correction>>* estimates,
                         std::string* method, std::string* error,
                         std::map<std::string, std::string>* reasons) {
  std::vector<std::vector<std::string>> records;
  if (!ReadCsv(path, false, &records, error)) return false;
  if (records.empty()) {
    *error = Quoted(path) + ": empty report";
    return false;
  }
  const std::vector<std::string>& header = records[0];
  // The method column is optional: reports of earlier versions, which had
  // none, hold offsets.
  int columns[6] = {-1, -1, -1, -1, -1, -1};
  const char* const wanted[6] = {"input", "est_red", "est_green", "est_blue", "method", "message"};
  for (int k = 0; k < 6; ++k) {
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (header[i] == wanted[k]) columns[k] = static_cast<int>(i);
    }
    // The first four columns are required; method and message may stay at -1, which is tested
    // before they are used as an index.
    if (columns[k] < 0 && k < 4) {
      *error = Quoted(path) + ": no column " + wanted[k];
      return false;
    }
  }
  // Stays empty if no row has an estimate; otherwise it ends as the one method that the estimates
  // share.
  method->clear();
  for (std::size_t r = 1; r < records.size(); ++r) {
    const std::vector<std::string>& record = records[r];
    if (record == header) continue;
    const std::string row = Quoted(path) + ": row " + std::to_string(r + 1);
    if (record.size() != header.size()) {
      *error = row + " has " + std::to_string(record.size()) + " fields, the header " +
               std::to_string(header.size());
      return false;
    }
    const std::string& input = record[columns[0]];
    const std::string rowMethod = columns[4] < 0 ? kOffsetsMethod : record[columns[4]];
    const std::string text =
        record[columns[1]] + "," + record[columns[2]] + "," + record[columns[3]];
    // A later row with an estimate wins (a retried photo); one without
    // never hides an estimate.
    if (text == ",,") {
      // emplace does nothing if the input is already there, while the assignment at the end of the
      // loop replaces. So 3,-1,0 followed by an empty row stays 3,-1,0, and an empty row followed
      // by 3,-1,0 becomes it.
      estimates->emplace(input, std::nullopt);
      if (reasons != nullptr && columns[5] >= 0 && !record[columns[5]].empty()) {
        (*reasons)[input] = record[columns[5]];
      }
      continue;
    }
    Correction estimate;
    if (!IsMethod(rowMethod)) {
      *error = row + ": unknown method " + Quoted(rowMethod);
      return false;
    }
    if (!ParseCorrection(text, IsGainMethod(rowMethod), kReportOffsetLimit, &estimate)) {
      *error = row + ": bad estimate";
      return false;
    }
    // The caller gets a single method for the whole map, so estimates of different methods cannot
    // be returned together. Rows without an estimate have been passed over by now, and their
    // method does not count.
    if (!method->empty() && *method != rowMethod) {
      *error = Quoted(path) + ": estimates of two methods, " + *method + " and " + rowMethod;
      return false;
    }
    *method = rowMethod;
    (*estimates)[input] = estimate;
  }
  return true;
}

}  // namespace kiv
