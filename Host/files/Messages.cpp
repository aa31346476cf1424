/*
 * Makes text fit for a one-line message by turning control bytes into backslash escapes; Cannot
 * quotes its path this way but takes the verb and reason as they are.
 */
#include <cstdio>

#include <kiv/Messages.h>

namespace kiv {

namespace {

// Bytes from 0x80 up are not control bytes here, so UTF-8 text passes through unchanged.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

void AppendEscaped(unsigned char c, std::string* out) {
  switch (c) {
    case '\n': *out += "\\n"; return;
    case '\r': *out += "\\r"; return;
    case '\t': *out += "\\t"; return;
    default: {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      *out += hex;
    }
  }
}

}  // namespace

// A backslash already in the text is not doubled, so a real newline and a typed \n come out alike;
// Quoted keeps them apart.
std::string Printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (IsControl(static_cast<unsigned char>(c))) {
      AppendEscaped(static_cast<unsigned char>(c), &out);
    } else {
      out += c;
    }
  }
  return out;
}

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (IsControl(static_cast<unsigned char>(c))) {
      AppendEscaped(static_cast<unsigned char>(c), &out);
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Empty text or a space at either end forces quotes, so that its extent shows: a b stays bare.
std::string Shown(const std::string& text) {
  bool plain = !text.empty() && text.front() != ' ' && text.back() != ' ';
  for (const char c : text) {
    plain = plain && c != '\\' && c != '\'' && !IsControl(static_cast<unsigned char>(c));
  }
  return plain ? text : Quoted(text);
}

std::string Cannot(const std::string& verb, const std::string& path, const std::string& reason) {
  return "cannot " + verb + " " + Quoted(path) + ": " + reason;
}

}  // namespace kiv
