/*
 * Prints progress texts of the form name:%digits or name:outcome on standard error. On a terminal
 * the percentages redraw one bar in place and an outcome ends its line; elsewhere percentages are
 * dropped and other texts are printed as they come. The open bar is kept in a global without a
 * lock, so calls must not overlap.
 */
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <kiv/DefaultCallBack.h>

namespace kiv {

namespace {

const int kBarWidth = 30;
const std::size_t kNameSize = 64;

// The bar on the terminal line, if one is open.
struct Bar {
  bool open;
  char name[kNameSize];
  int percent;
};
Bar g_bar = {false, {0}, 0};

// "<name>:%<digits>" gives the percentage; -1 for any other text.
int ProgressPercent(const char* suffix) {
  if (suffix[0] != '%' || suffix[1] == '\0') return -1;
  int percent = 0;
  for (const char* digit = suffix + 1; *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '9') return -1;
    // Growth stops once the value reaches 1000, so a long row of digits cannot overflow; %250
    // gives 100.
    if (percent < 1000) percent = percent * 10 + (*digit - '0');
  }
  return percent > 100 ? 100 : percent;
}

void Draw(const char* name, int percent, const char* outcome) {
  char bar[kBarWidth + 1];
  // 50 percent fill 15 of the 30 places.
  const int filled = percent * kBarWidth / 100;
  for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '-';
  bar[kBarWidth] = '\0';
  // The carriage return goes back over the old bar, and the escape sequence erases what a longer
  // line left.
  std::fprintf(stderr, "\r%-16s [%s] %3d%%%s%s\033[K", name, bar, percent,
               outcome != nullptr ? " " : "", outcome != nullptr ? outcome : "");
}

void CloseBar() {
  if (g_bar.open) std::fputc('\n', stderr);
  g_bar.open = false;
}

void ShowOnTerminal(const char* text) {
  const char* colon = std::strchr(text, ':');
  const std::size_t nameLength = colon != nullptr ? static_cast<std::size_t>(colon - text) : 0;
  if (colon == nullptr || nameLength == 0 || nameLength >= kNameSize) {
    CloseBar();
    std::fprintf(stderr, "%s\n", text);
    return;
  }
  char name[kNameSize];
  std::memcpy(name, text, nameLength);
  name[nameLength] = '\0';
  const bool same = g_bar.open && std::strcmp(name, g_bar.name) == 0;
  if (!same) {
    CloseBar();
    std::memcpy(g_bar.name, name, nameLength + 1);
    g_bar.percent = 0;
  }
  const int percent = ProgressPercent(colon + 1);
  if (percent >= 0) {
    g_bar.open = true;
    g_bar.percent = percent;
    Draw(name, percent, nullptr);
  } else {
    const bool ok = std::strcmp(colon + 1, "OK") == 0;
    // Any outcome but OK leaves the bar at its last percentage, or at 0 for a new name.
    Draw(name, ok ? 100 : g_bar.percent, colon + 1);
    std::fputc('\n', stderr);
    g_bar.open = false;
  }
  std::fflush(stderr);
}

}  // namespace

int host_CallBack(lua_State* L) {
  const char* text = luaL_checkstring(L, 1);
  if (isatty(STDERR_FILENO)) {
    ShowOnTerminal(text);
    return 0;
  }
  // A log or a pipe gets the outcomes, not a line per band.
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr || ProgressPercent(colon + 1) < 0) std::fprintf(stderr, "%s\n", text);
  return 0;
}

}  // namespace kiv
