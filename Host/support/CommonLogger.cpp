/*
 * Looks up the shared logger by name on each call.
 */
#include <kiv/CommonLogger.h>

namespace kiv {

log4cplus::Logger CommonLogger() {
  return log4cplus::Logger::getInstance(LOG4CPLUS_TEXT(KIV_COMMON_LOGGER_NAME));
}

}  // namespace kiv
