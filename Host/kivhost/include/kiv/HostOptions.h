// kivhost's command line: GNU-style options, which end at the script.
#ifndef KIV_KIVHOST_HOSTOPTIONS_H
#define KIV_KIVHOST_HOSTOPTIONS_H

#include <vector>

namespace kiv {

struct HostOptions {
  std::vector<const char*> m_plugins;  // --plugin PATH, each; none: the plug-in folder
  const char* m_logFile = nullptr;     // --log FILE; null: standard error
  int m_logLevel = 0;                  // a log4cplus level
  bool m_quiet = false;                // -q: no progress, no registration line
  int m_script = 0;                    // argv index of the script ("-": standard input)
};

// kOptionsUsable (ExitCodes.h) when the script is to run; any other value is
// the exit status to end with (0 after --help or --version, 2 after a usage
// error, which is reported).
int ParseHostOptions(int argc, char** argv, HostOptions* options);

// True for the script name that stands for standard input.
bool IsStandardInput(const char* script);

}  // namespace kiv

#endif
