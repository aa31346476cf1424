// kiv::strlcpy and kiv::strlcat, as the BSD functions behave.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "BoundedString.h"

TEST(BoundedStrings, CopyFollowsBsdSemantics) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(kiv::strlcpy(buffer, "abc", 0), 3u);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(kiv::strlcpy(buffer, "abc", 1), 3u);
  EXPECT_STREQ(buffer, "");
  // Size 5 leaves room for four characters and the terminator in buffer[4]. The result is the full
  // source length, so 10 >= 5 tells the caller that the copy was cut.
  EXPECT_EQ(kiv::strlcpy(buffer, "0123456789", 5), 10u);
  EXPECT_STREQ(buffer, "0123");
  EXPECT_EQ(buffer[5], 'x');
  EXPECT_EQ(kiv::strlcpy(buffer, "abc", sizeof buffer), 3u);
  EXPECT_STREQ(buffer, "abc");
}

TEST(BoundedStrings, AppendFollowsBsdSemantics) {
  char buffer[8] = "abc";
  EXPECT_EQ(kiv::strlcat(buffer, "de", sizeof buffer), 5u);
  EXPECT_STREQ(buffer, "abcde");
  EXPECT_EQ(kiv::strlcat(buffer, "fghij", sizeof buffer), 10u);
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_EQ(kiv::strlcat(buffer, "xyz", sizeof buffer), 10u) << "full: length plus source";
  EXPECT_STREQ(buffer, "abcdefg");
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  // Without a terminator inside the size, the size itself counts as the length: 4 + 2 = 6, and
  // nothing is written.
  EXPECT_EQ(kiv::strlcat(unterminated, "xy", sizeof unterminated), 6u);
  EXPECT_EQ(std::string(unterminated, 4), "abcd");
}
