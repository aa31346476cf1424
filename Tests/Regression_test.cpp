// Inputs the fuzzers found faults with, kept so that the faults stay fixed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "ImageColor.h"

namespace {

struct ShortRowCase {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t alignment;
  std::uint32_t stride;  // what the row-size rule gives
};

// Alignments that wrap the row-size mask give rows shorter than their pixels:
// alignment 0 rows of no bytes at all. Such a work buffer holds no whole row
// of pixels, so an estimate has nothing to measure, and must not read past
// the rows to find some.
TEST(Regression, EstimateOverRowsShorterThanTheirPixels) {
  const ShortRowCase cases[] = {
      {4, 2, 0, 0},
      {3, 5, 0, 0},
      {1, 3, 0xFFFFFFFFu, 1},
      {4, 2, 0x1FFFFFFCu, 4},
  };
  for (const ShortRowCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " alignment " << c.alignment);
    CImageColor engine;
    ASSERT_EQ(engine.Create(IMAGE_FORMAT_RGB24, c.width, c.height, c.alignment), 1);
    ASSERT_EQ(engine.Stride(), c.stride);
    const std::size_t bytes = static_cast<std::size_t>(c.stride) * c.height;
    unsigned char* band = static_cast<unsigned char*>(std::malloc(bytes == 0 ? 1 : bytes));
    std::memset(band, 200, bytes);
    EXPECT_EQ(engine.AddData(c.height, band, STAGE_FIRST), 1);
    std::free(band);

    tagColorInfo info = {7, 8, 9};
    const tagIMAGE_RECT whole = {0, 0, c.width, c.height};
    EXPECT_EQ(engine.GetBestColor(&info, nullptr), 0);
    EXPECT_EQ(engine.GetBestColor(&info, &whole), 0);
    EXPECT_EQ(info.red, 7);
    EXPECT_EQ(info.green, 8);
    EXPECT_EQ(info.blue, 9);
    EXPECT_EQ(engine.Mean(), -1.0f);
  }
}

}  // namespace
