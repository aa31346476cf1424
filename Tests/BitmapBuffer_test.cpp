// The bitmap library's accessors and row locks, as the plug-in reads them.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include <kiv/BitmapBuffer.h>

using kivtest::LogCapture;

struct AccessorCase {
  int format;
  unsigned width, stride;
  unsigned bpp, padding;
};

TEST(BitmapAccessors, BppAndPaddingFollowTheFormatTable) {
  // The expected padding is the stride minus the row's whole pixel bytes, plus one: 16 - 15 + 1 =
  // 2 for width 5 in format 3. Formats with 0 bits keep the whole stride, 9 - 0 + 1 = 10, and a
  // stride of 0 wraps as unsigned: 0 - 12 + 1 = -11 is 4294967285.
  const AccessorCase cases[] = {
      {3, 4, 12, 24, 1}, {3, 5, 16, 24, 2}, {3, 7, 24, 24, 4}, {6, 10, 4, 1, 4},
      {0, 2, 8, 32, 1},  {1, 2, 8, 32, 1},  {2, 2, 8, 32, 1},  {9, 2, 8, 32, 1},
      {4, 2, 8, 24, 3},  {5, 3, 4, 8, 2},   {8, 3, 4, 8, 2},   {10, 3, 8, 16, 3},
      {7, 3, 9, 0, 10},  {11, 3, 9, 0, 10}, {-1, 3, 9, 0, 10}, {3, 4, 0, 24, 4294967285u},
  };
  for (const AccessorCase& c : cases) {
    kiv::BitmapBuffer bitmap(c.width, 2, c.stride, static_cast<ImageFormat>(c.format), 72, 0,
                             nullptr, true);
    EXPECT_EQ(bitmap.Bpp(), c.bpp) << "format " << c.format;
    EXPECT_EQ(bitmap.Padding(), c.padding) << "format " << c.format << " width " << c.width;
    EXPECT_EQ(bitmap.Width(), c.width);
    EXPECT_EQ(bitmap.Height(), 2u);
    EXPECT_EQ(bitmap.Stride(), c.stride);
    EXPECT_EQ(bitmap.Resolution(), 72);
  }
}

TEST(BitmapLocks, RefusesRowsOutsideAndSecondLocks) {
  kiv::BitmapBuffer bitmap(2, 3, 8, static_cast<ImageFormat>(3), 0, 0, nullptr, true);
  const kiv::BitmapBuffer& reader = bitmap;
  EXPECT_EQ(bitmap.Lock(2, 2), nullptr);
  EXPECT_EQ(bitmap.Lock(4, 0), nullptr);
  // The sum of row and count wraps to 0 here, so comparing that sum with the height would let the
  // lock through.
  EXPECT_EQ(bitmap.Lock(1, 0xFFFFFFFFu), nullptr);
  unsigned char* rows = bitmap.Lock(1, 2);
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(reader.Lock(0, 1), nullptr) << "a second lock before the unlock";
  {
    LogCapture log(log4cplus::ERROR_LOG_LEVEL);
    bitmap.Unlock(rows + 1);
    EXPECT_EQ(log.Records().size(), 1u) << "an unlock of another pointer is reported";
  }
  bitmap.Unlock(rows);
  const unsigned char* empty = reader.Lock(3, 0);
  ASSERT_NE(empty, nullptr) << "the empty lock at the end";
  // `rows` is row 1 and a row has 8 bytes, so 16 bytes on is row 3, one past the last.
  EXPECT_EQ(empty, rows + 2 * 8 - 8 + 8);
  reader.Unlock(empty);
  EXPECT_FALSE(bitmap.IsLocked());
}
