/*
 * Writes a three-channel correction, gains or offsets, as text and reads it back, and knows which
 * method names exist. A flag in the correction picks the number form both ways: decimals for
 * gains, whole numbers for offsets.
 */
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <kiv/Correction.h>

namespace kiv {

namespace {

// IsMethod and MethodNames both read this table, so the names accepted and the names listed cannot
// drift apart.
const char* const kMethods[] = {"auto",      "grey-world",  "shades-of-grey",
                                "grey-edge", "white-patch", kOffsetsMethod};

std::string Number(const Correction& correction, int c) {
  char text[64];
  if (correction.m_gains) {
    std::snprintf(text, sizeof text, "%.4f", correction.m_values[c]);
  } else {
    std::snprintf(text, sizeof text, "%ld", std::lround(correction.m_values[c]));
  }
  return text;
}

bool ParseValue(const std::string& text, bool gains, int limit, double* value) {
  if (text.empty() || text[0] == ' ' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  if (gains) {
    *value = std::strtod(text.c_str(), &end);
    // strtod also takes "inf" and "nan", which isfinite turns down; errno shows a number out of
    // range.
    return *end == '\0' && errno == 0 && std::isfinite(*value) && *value > 0;
  }
  const long parsed = std::strtol(text.c_str(), &end, 10);
  *value = static_cast<double>(parsed);
  return *end == '\0' && errno == 0 && parsed >= -limit && parsed <= limit;
}

}  // namespace

bool operator==(const Correction& a, const Correction& b) {
  return a.m_gains == b.m_gains && a.m_values == b.m_values;
}

bool IsMethod(const std::string& name) {
  for (const char* method : kMethods) {
    if (name == method) return true;
  }
  return false;
}

std::string MethodNames() {
  std::string names;
  for (const char* method : kMethods) names += (names.empty() ? "" : ", ") + std::string(method);
  return names;
}

std::string CorrectionText(const Correction& correction) {
  return Number(correction, 0) + "," + Number(correction, 1) + "," + Number(correction, 2);
}

std::string CorrectionShown(const Correction& correction) {
  return "(" + Number(correction, 0) + ", " + Number(correction, 1) + ", " + Number(correction, 2) +
         ")";
}

bool ParseCorrection(const std::string& text, bool gains, int limit, Correction* correction) {
  // The fields go into a local first, so the caller's correction stays as it was when one of them
  // fails.
  Correction parsed;
  parsed.m_gains = gains;
  std::size_t start = 0;
  for (int c = 0; c < 3; ++c) {
    const std::size_t comma = text.find(',', start);
    // A comma must follow the first two fields and must not follow the third, so "1,2" and
    // "1,2,3,4" both fail.
    if ((comma == std::string::npos) != (c == 2)) return false;
    const std::size_t end = comma == std::string::npos ? text.size() : comma;
    if (!ParseValue(text.substr(start, end - start), gains, limit, &parsed.m_values[c])) {
      return false;
    }
    start = end + 1;
  }
  *correction = parsed;
  return true;
}

}  // namespace kiv
