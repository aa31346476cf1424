/*
 * Turns field maps into text records and back: a line with kind and version, a name=value line per
 * field, then an empty line. Escaping keeps raw newlines out of values, so no value can end a
 * record early. Take works on the bytes gathered in m_text and removes a record only once it is
 * whole and valid.
 */
#include <algorithm>
#include <cstdio>

#include <kiv/Messages.h>
#include <kiv/WorkerRecord.h>

namespace kiv {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Unescape(const std::string& text, std::string* value) {
  value->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // EscapeValue never writes these bytes raw; those from 0x80 up pass unchanged.
    if (c < 0x20 || c == 0x7f) return false;
    if (c != '\\') {
      *value += static_cast<char>(c);
      continue;
    }
    if (i + 1 >= text.size()) return false;
    const char next = text[++i];
    if (next == '\\') {
      *value += '\\';
    } else if (next == 'n') {
      *value += '\n';
    } else if (next == 'x' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
               HexDigit(text[i + 2]) >= 0) {
      *value += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      // Now at the second digit, which the loop's ++i passes: "\x1f" gave 1 * 16 + 15 = 31.
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string EscapeValue(const std::string& value) {
  std::string text;
  text.reserve(value.size());
  for (const char c : value) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes below.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      text += "\\\\";
    } else if (c == '\n') {
      text += "\\n";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      text += escaped;
    } else {
      text += c;
    }
  }
  return text;
}

std::string FormatRecord(const char* kind, const RecordFields& fields) {
  std::string text = std::string(kind) + " " + std::to_string(kRecordVersion) + "\n";
  for (const auto& field : fields) text += field.first + "=" + EscapeValue(field.second) + "\n";
  return text + "\n";
}

RecordReader::Next RecordReader::Take(RecordFields* fields, std::string* error) {
  const std::string expected = m_kind + " " + std::to_string(kRecordVersion);
  const std::size_t firstEnd = m_text.find('\n');
  const std::string first = m_text.substr(0, firstEnd);
  const std::string prefix = m_kind + " ";
  // Compares only what has come: half a prefix waits for more, a wrong byte fails before any
  // newline.
  const std::size_t known = std::min(first.size(), prefix.size());
  if (first.compare(0, known, prefix, 0, known) != 0 ||
      (firstEnd != std::string::npos && known < prefix.size())) {
    *error = "not a " + m_kind + " record";
    return Next::kBroken;
  }
  if (firstEnd == std::string::npos) return Next::kMore;
  if (first != expected) {
    *error = "a " + m_kind + " record of version " + Quoted(first.substr(prefix.size())) +
             ", not " + std::to_string(kRecordVersion);
    return Next::kBroken;
  }
  // Starting at the first line's own newline also finds the end of a record without fields; the
  // loop below then runs zero times.
  const std::size_t end = m_text.find("\n\n", firstEnd);
  if (end == std::string::npos) return Next::kMore;
  fields->clear();
  for (std::size_t start = firstEnd + 1; start <= end;) {
    const std::size_t lineEnd = m_text.find('\n', start);
    const std::string line = m_text.substr(start, lineEnd - start);
    start = lineEnd + 1;
    const std::size_t equals = line.find('=');
    std::string value;
    // A value may be empty or hold further "="; an empty or repeated name breaks the record, which
    // stays in m_text.
    if (equals == std::string::npos || equals == 0 || !Unescape(line.substr(equals + 1), &value) ||
        !fields->emplace(line.substr(0, equals), value).second) {
      *error = "a broken line in a " + m_kind + " record";
      return Next::kBroken;
    }
  }
  // Bytes of a following record stay for the next call.
  m_text.erase(0, end + 2);
  return Next::kRecord;
}

}  // namespace kiv
