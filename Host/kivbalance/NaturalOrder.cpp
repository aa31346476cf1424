#include <kiv/NaturalOrder.h>

namespace kiv {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The run of digits of `text` at `at`, less its leading zeros; `at` moves
// past the run.
std::string DigitRun(const std::string& text, std::size_t* at) {
  std::size_t start = *at;
  while (*at < text.size() && IsDigit(text[*at])) ++*at;
  while (start + 1 < *at && text[start] == '0') ++start;
  return text.substr(start, *at - start);
}

}  // namespace

bool NaturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      const std::string x = DigitRun(a, &i), y = DigitRun(b, &j);
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      continue;
    }
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[j]);
    if (x != y) return x < y;
    ++i;
    ++j;
  }
  if (i < a.size() || j < b.size()) return j < b.size();
  return a < b;
}

}  // namespace kiv
