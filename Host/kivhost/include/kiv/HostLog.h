// How kivhost sets up the shared log4cplus logger.
#ifndef KIV_KIVHOST_HOSTLOG_H
#define KIV_KIVHOST_HOSTLOG_H

#include <string>

namespace kiv {

// "debug", "error" or "off" as a log4cplus level; false for anything else.
bool ParseLogLevel(const char* name, int* level);

// Without a file, records of `level` and above go to standard error, except
// the plug-in's error reports, which already print their own line there.
// With a file, every record of `level` and above goes to it and none to
// standard error.
bool ConfigureHostLog(const char* file, int level, std::string* error);

}  // namespace kiv

#endif
