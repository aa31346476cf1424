#include "HostLog.h"

#include <log4cplus/consoleappender.h>
#include <log4cplus/fileappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/filter.h>
#include <log4cplus/spi/loggingevent.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "CommonLogger.h"

namespace kiv {

namespace {

// kivError writes "Error:..." to standard error itself and logs the same
// text from this header.
const char kReportingHeader[] = "OutputStuff.h";

bool EndsWith(const std::string& text, const char* suffix) {
  const std::size_t length = std::strlen(suffix);
  return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

class SkipOwnReports : public log4cplus::spi::Filter {
 public:
  log4cplus::spi::FilterResult decide(
      const log4cplus::spi::InternalLoggingEvent& event) const override {
    return EndsWith(event.getFile(), kReportingHeader) ? log4cplus::spi::DENY
                                                       : log4cplus::spi::NEUTRAL;
  }
};

}  // namespace

bool ParseLogLevel(const char* name, int* level) {
  if (std::strcmp(name, "debug") == 0) {
    *level = log4cplus::DEBUG_LOG_LEVEL;
  } else if (std::strcmp(name, "error") == 0) {
    *level = log4cplus::ERROR_LOG_LEVEL;
  } else if (std::strcmp(name, "off") == 0) {
    *level = log4cplus::OFF_LOG_LEVEL;
  } else {
    return false;
  }
  return true;
}

bool ConfigureHostLog(const char* file, int level, std::string* error) {
  log4cplus::Logger logger = CommonLogger();
  logger.setLogLevel(level);
  logger.setAdditivity(false);
  logger.removeAllAppenders();
  log4cplus::SharedAppenderPtr appender;
  if (file != nullptr) {
    // log4cplus only complains on its own channel; find out here.
    std::FILE* probe = std::fopen(file, "a");
    if (probe == nullptr) {
      *error = std::string("cannot open log file '") + file + "': " + std::strerror(errno);
      return false;
    }
    std::fclose(probe);
    appender = new log4cplus::FileAppender(file, std::ios_base::app);
    appender->setLayout(std::unique_ptr<log4cplus::Layout>(
        new log4cplus::PatternLayout(LOG4CPLUS_TEXT("%D{%Y-%m-%d %H:%M:%S.%q} %-5p %b:%L %m%n"))));
  } else {
    appender = new log4cplus::ConsoleAppender(true, true);
    appender->setLayout(std::unique_ptr<log4cplus::Layout>(
        new log4cplus::PatternLayout(LOG4CPLUS_TEXT("kivhost: %p %m%n"))));
    appender->addFilter(log4cplus::spi::FilterPtr(new SkipOwnReports));
  }
  logger.addAppender(appender);
  return true;
}

}  // namespace kiv
