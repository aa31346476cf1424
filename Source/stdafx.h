// Common include unit of the plug-in's sources.
#ifndef KIV_STDAFX_H
#define KIV_STDAFX_H

#include <cstdint>
#include <cstring>
#include <iostream>
#include <lua.hpp>
#include <sstream>
#include <string>

#include "BitmapBuffer.h"
#include "CommonLogger.h"

// The plug-in exports its entry point and the functions hosts and tests call;
// everything else stays hidden.
#define KIV_API __attribute__((visibility("default")))
// Header-defined functions that are part of the library's interface: emitted
// and exported even where every call is inlined.
#define KIV_INLINE_API inline __attribute__((visibility("default"), used))

// One record on the host's log: ask the logger first, compose only when the
// level is enabled, and write with the file and line of the statement.
#define KIV_LOG(level, text)                                                   \
  do {                                                                         \
    if (CommonLogger().isEnabledFor(level)) {                                  \
      std::ostringstream kiv_log_text;                                         \
      kiv_log_text << text;                                                    \
      CommonLogger().forcedLog(level, kiv_log_text.str(), __FILE__, __LINE__); \
    }                                                                          \
  } while (0)

#endif
