/*
 * Checks NaturalLess against a hand-sorted list, so a new name must go in at its sorted place.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <kiv/NaturalOrder.h>

namespace kiv {
namespace {

TEST(NaturalOrder, DigitsByValueTheRestByByte) {
  // 2 precedes 10 by value, though byte order would reverse them; 01 and 1 are equal in value yet
  // still ordered. The last two numbers exceed 64 bits, so parsing into an integer would overflow.
  const std::vector<std::string> ordered = {
      "a/frame_2.png",
      "a/frame_10.png",
      "a/frame_10b.png",
      "a/frame_11.png",
      "b/01.png",
      "b/1.png",
      "b/1a.png",
      "b/2.png",
      "b2/x.png",
      "b10/x.png",
      "frame.png",
      "frame_1.png",
      "frame_9.png",
      "frame_99999999999999999999.png",
      "frame_100000000000000000000.png",
      "\xc3\xa9t\xc3\xa9.png",
  };
  // Every pair both ways: a strict order, and the one above.
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    EXPECT_FALSE(NaturalLess(ordered[i], ordered[i])) << ordered[i];
    for (std::size_t k = i + 1; k < ordered.size(); ++k) {
      EXPECT_TRUE(NaturalLess(ordered[i], ordered[k])) << ordered[i] << " < " << ordered[k];
      EXPECT_FALSE(NaturalLess(ordered[k], ordered[i])) << ordered[k] << " < " << ordered[i];
    }
  }
}

}  // namespace
}  // namespace kiv
