// The plug-in's records on the host's common logger.
#ifndef KIV_PLUGINLOG_H
#define KIV_PLUGINLOG_H

#include <sstream>

#include <kiv/CommonLogger.h>

// One record: ask the logger first, compose only when the level is
// enabled, and write with the file and line of the statement.
#define KIV_LOG(level, text)                                                        \
  do {                                                                              \
    if (kiv::CommonLogger().isEnabledFor(level)) {                                  \
      std::ostringstream kiv_log_text;                                              \
      kiv_log_text << text;                                                         \
      kiv::CommonLogger().forcedLog(level, kiv_log_text.str(), __FILE__, __LINE__); \
    }                                                                               \
  } while (0)

#endif
