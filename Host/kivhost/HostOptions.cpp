/*
 * Turns kivhost's command line into HostOptions with getopt_long. ParseHostOptions returns
 * kOptionsUsable when the run can go on; help, version and usage errors return at once and leave
 * later arguments unread. Options not given keep the caller's values, except the log level, which
 * is preset to error.
 */
#include <getopt.h>
#include <log4cplus/loglevel.h>

#include <cstdio>
#include <cstring>

#include <kiv/CommandLine.h>
#include <kiv/ExitCodes.h>
#include <kiv/HostLog.h>
#include <kiv/HostOptions.h>

namespace kiv {

namespace {

const char kProgram[] = "kivhost";
const char kUsage[] =
    "usage: kivhost [OPTION ...] SCRIPT.lua [ARG ...]\n"
    "       kivhost [OPTION ...] - [ARG ...]   (the script from standard input)\n";
const char kHelp[] =
    "  --plugin PATH       load this plug-in, not the plug-in folder's (may be repeated)\n"
    "  --log FILE          write the log to FILE instead of standard error\n"
    "  --log-level LEVEL   log debug, error (the default) or off\n"
    "  -q, --quiet         no progress display and no registration line\n"
    "  --version           print the version and the Lua that kivhost runs\n"
    "  -h, --help          print this help\n";

// Values from 256 up cannot collide with the character codes getopt_long returns, such as 'q', ':'
// or '?'.
enum LongOnly { kPlugin = 256, kLog, kLogLevel, kVersion };

const option kOptions[] = {
    {"plugin", required_argument, nullptr, kPlugin},
    {"log", required_argument, nullptr, kLog},
    {"log-level", required_argument, nullptr, kLogLevel},
    {"quiet", no_argument, nullptr, 'q'},
    {"version", no_argument, nullptr, kVersion},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

int UsageError(const char* message, const char* value) {
  // The kiv:: is needed: a plain UsageError would find this two-argument wrapper, which hides the
  // four-argument function.
  return kiv::UsageError(kProgram, message, value, kUsage);
}

}  // namespace

bool IsStandardInput(const char* script) { return std::strcmp(script, "-") == 0; }

int ParseHostOptions(int argc, char** argv, HostOptions* options) {
  options->m_logLevel = log4cplus::ERROR_LOG_LEVEL;
  // '+': stop at the first non-option (the script); ':': report a missing
  // value apart from an unknown option, and print nothing ourselves.
  opterr = 0;
  optind = 1;
  // getopt_long may already have moved optind past the option at fault, so before keeps the index
  // the scan started from: for "kivhost --log", before is 1 while optind ends at 2.
  for (int before = optind;; before = optind) {
    const int code = getopt_long(argc, argv, "+:qh", kOptions, nullptr);
    if (code == -1) break;
    switch (code) {
      case kPlugin: options->m_plugins.push_back(optarg); break;
      case kLog: options->m_logFile = optarg; break;
      case kLogLevel:
        if (!ParseLogLevel(optarg, &options->m_logLevel)) {
          return UsageError("unknown log level (debug, error or off)", optarg);
        }
        break;
      case 'q': options->m_quiet = true; break;
      case kVersion: return PrintVersion(kProgram);
      case 'h':
        std::fputs(kUsage, stdout);
        std::fputs(kHelp, stdout);
        return kExitOk;
      case ':': return UsageError("missing value after", OptionAtFault(argv, before).c_str());
      default: return UsageError("unknown option", OptionAtFault(argv, before).c_str());
    }
  }
  if (optind >= argc) return UsageError("no script given", nullptr);
  // For "kivhost -q a.lua -h" this is 2, and the "-h" stays unparsed for the script. A lone "-"
  // counts as a non-option too, so it ends up here as the script.
  options->m_script = optind;
  return kOptionsUsable;
}

}  // namespace kiv
