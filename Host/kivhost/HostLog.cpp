/*
 * Gives the common logger its level and a single destination, a log file or standard error.
 * ParseLogLevel turns a level name into the number ConfigureHostLog takes. On the console, a
 * filter holds back the error records that the plug-in prints itself; a log file keeps them.
 */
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

#include <kiv/CommonLogger.h>
#include <kiv/HostLog.h>
#include <kiv/Messages.h>

namespace kiv {

namespace {

// An error report of the plug-in: it writes this very "Error:..." line to
// standard error itself and logs it as an error record.
const char kReportPrefix[] = "Error:";

bool IsErrorReport(const log4cplus::spi::InternalLoggingEvent& event) {
  const std::string& message = event.getMessage();
  // Compares the first 6 characters, without the terminating null; a shorter message simply
  // compares unequal.
  return event.getLogLevel() == log4cplus::ERROR_LOG_LEVEL &&
         message.compare(0, sizeof kReportPrefix - 1, kReportPrefix) == 0;
}

class SkipErrorReports : public log4cplus::spi::Filter {
 public:
  log4cplus::spi::FilterResult decide(
      const log4cplus::spi::InternalLoggingEvent& event) const override {
    return IsErrorReport(event) ? log4cplus::spi::DENY : log4cplus::spi::NEUTRAL;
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
    // *level keeps its old value. Case matters, so "Debug" ends here too.
    return false;
  }
  return true;
}

bool ConfigureHostLog(const char* file, int level, std::string* error) {
  log4cplus::Logger logger = CommonLogger();
  logger.setLogLevel(level);
  // Keeps records from also reaching the appenders of parent loggers.
  logger.setAdditivity(false);
  // A repeated call replaces the earlier destination instead of adding a second one. If the file
  // then can't be opened, the logger is left with no appender.
  logger.removeAllAppenders();
  log4cplus::SharedAppenderPtr appender;
  if (file != nullptr) {
    // log4cplus only complains on its own channel; find out here.
    std::FILE* probe = std::fopen(file, "a");
    if (probe == nullptr) {
      *error = Cannot("open log file", file, std::strerror(errno));
      return false;
    }
    std::fclose(probe);
    appender = new log4cplus::FileAppender(file, std::ios_base::app);
    appender->setLayout(std::unique_ptr<log4cplus::Layout>(
        new log4cplus::PatternLayout(LOG4CPLUS_TEXT("%D{%Y-%m-%d %H:%M:%S.%q} %-5p %b:%L %m%n"))));
  } else {
    // The flags choose standard error and a flush after each record.
    appender = new log4cplus::ConsoleAppender(true, true);
    appender->setLayout(std::unique_ptr<log4cplus::Layout>(
        new log4cplus::PatternLayout(LOG4CPLUS_TEXT("kivhost: %p %m%n"))));
    appender->addFilter(log4cplus::spi::FilterPtr(new SkipErrorReports));
  }
  logger.addAppender(appender);
  return true;
}

}  // namespace kiv
