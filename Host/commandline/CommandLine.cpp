#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <lua.hpp>

#include <kiv/CommandLine.h>
#include <kiv/ExitCodes.h>

namespace kiv {

namespace {

// The Lua the programs are built against (kivbalance's workers are the
// kivhost built with it).
#ifdef LUAJIT_VERSION
const char kLuaVersion[] = LUAJIT_VERSION;
#else
const char kLuaVersion[] = LUA_RELEASE;
#endif

}  // namespace

int UsageError(const char* program, const std::string& message, const char* value,
               const char* usage) {
  std::fprintf(stderr, "%s: %s", program, message.c_str());
  if (value != nullptr) std::fprintf(stderr, " '%s'", value);
  std::fprintf(stderr, "\n%sTry '%s --help' for more information.\n", usage != nullptr ? usage : "",
               program);
  return kExitUsage;
}

std::string OptionAtFault(char** argv, int before) {
  // A long option is always passed over, a short one only with the last
  // letter of its bundle; optind stays on a bundle that goes on.
  const char* word = optind == before ? argv[before] : argv[optind - 1];
  if (std::strncmp(word, "--", 2) == 0) return std::string(word, std::strcspn(word, "="));
  return std::string("-") + static_cast<char>(optopt);
}

std::string OptionWithValue(char** argv, int letter) {
  // The value is the word after the option's, or part of the option's own.
  const char* word = optarg == argv[optind - 1] ? argv[optind - 2] : argv[optind - 1];
  if (std::strncmp(word, "--", 2) == 0) return std::string(word, std::strcspn(word, "="));
  return std::string("-") + static_cast<char>(letter);
}

int PrintVersion(const char* program) {
  std::printf("%s %s\n%s\n", program, KIV_VERSION, kLuaVersion);
  return kExitOk;
}

}  // namespace kiv
