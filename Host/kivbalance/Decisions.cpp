/*
 * Reads a CSV of decisions into a map keyed by the photo's input field. Columns are found by their
 * heading, so their order is free and unknown ones are ignored; input alone is required. The first
 * bad row ends the reading with a message, and the rows before it are already in the map by then.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <kiv/Decisions.h>
#include <kiv/Messages.h>
#include <kiv/Report.h>

namespace kiv {

namespace {

// An empty field succeeds and leaves `strength` alone, so the default of Decision stands.
bool ParseStrength(const std::string& text, double* strength) {
  if (text.empty()) return true;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // Written as a negated range so that NaN, which fails every comparison, is refused too.
  if (*end != '\0' || errno != 0 || !(value >= 0 && value <= kMostStrength)) return false;
  *strength = value;
  return true;
}

}  // namespace

bool ReadDecisions(const std::string& path, std::map<std::string, Decision>* decisions,
                   std::string* error) {
  std::vector<std::vector<std::string>> records;
  if (!ReadCsv(path, false, &records, error)) return false;
  const char* const names[] = {"input", "decision", "strength", "x", "y", "r"};
  std::size_t columns[6];
  for (int k = 0; k < 6; ++k) {
    columns[k] = records.empty() ? 0 : records[0].size();
    for (std::size_t i = 0; !records.empty() && i < records[0].size(); ++i) {
      if (records[0][i] == names[k]) columns[k] = i;
    }
    if (k == 0 && (records.empty() || columns[0] == records[0].size())) {
      *error = Quoted(path) + ": no column input";
      return false;
    }
  }
  for (std::size_t r = 1; r < records.size(); ++r) {
    const std::vector<std::string>& record = records[r];
    // Skips blank lines and repeated header rows, as in files joined together.
    if (record == records[0] || (record.size() == 1 && record[0].empty())) continue;
    auto field = [&](int k) {
      return columns[k] < record.size() ? record[columns[k]] : std::string();
    };
    // Counts from 1 with the header as row 1, so records[1] is row 2.
    const std::string where = Quoted(path) + ": row " + std::to_string(r + 1);
    Decision decision;
    const std::string kind = field(1);
    if (kind != "" && kind != "keep" && kind != "reject") {
      *error = where + ": the decision is keep or reject, not " + Quoted(kind);
      return false;
    }
    decision.m_reject = kind == "reject";
    if (!ParseStrength(field(2), &decision.m_strength)) {
      *error = where + ": the strength is 0..1.5, not " + Quoted(field(2));
      return false;
    }
    // Fields 120, 80 and an empty r give "120,80"; with all three empty a lone "," is left,
    // meaning no neutral.
    const std::string point = field(3) + "," + field(4) + (field(5).empty() ? "" : "," + field(5));
    if (point != ",") {
      NeutralPoint neutral;
      if (!ParseNeutralPoint(point, &neutral)) {
        *error = where + ": the neutral is x,y[,r] in pixels, not " + Quoted(point);
        return false;
      }
      decision.m_neutral = neutral;
    }
    (*decisions)[field(0)] = decision;
  }
  return true;
}

}  // namespace kiv
