// kivError: standard error and one log record.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "OutputStuff.h"
#include "TestSupport.h"

using kivtest::LogCapture;

TEST(ErrorReport, WritesStandardErrorAndOneLogRecord) {
  // A null detail leaves the quotes out, while an empty or blank one still prints a pair of them.
  // Only the ends are trimmed, so the two spaces inside "left  right" stay.
  struct Case {
    const char* detail;
    const char* text;
  } cases[] = {
      {nullptr, "Error:bad thing"},
      {" \tleft  right \t", "Error:bad thing \"left  right\""},
      {"", "Error:bad thing \"\""},
      {"   ", "Error:bad thing \"\""},
  };
  for (const Case& c : cases) {
    LogCapture log(log4cplus::ERROR_LOG_LEVEL);
    testing::internal::CaptureStderr();
    std::ostream& stream = kivError("bad thing", c.detail);
    // The line break belongs to the stream alone; the log record below carries the same text
    // without it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.text) + "\n");
    EXPECT_EQ(&stream, &std::cerr);
    const std::vector<kivtest::LogRecord> records = log.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log4cplus::ERROR_LOG_LEVEL);
    EXPECT_EQ(records[0].message, c.text);
    EXPECT_GT(records[0].line, 0);
  }
}

TEST(ErrorReport, NoRecordWhenTheErrorLevelIsOff) {
  // Switching the log level off silences the record but not standard error.
  LogCapture log(log4cplus::OFF_LOG_LEVEL);
  testing::internal::CaptureStderr();
  kivError("quiet", nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error:quiet\n");
  EXPECT_TRUE(log.Records().empty());
}
