/*
 * Checks the averaging of a photo series for the plain Offsets type, which has no gains.
 * MeanOffsets takes the rounded mean of a range, leaving out failed estimates, and SeriesOffsets
 * gives each photo the mean of the whole series or of a window around it.
 */
#include <gtest/gtest.h>

#include <kiv/SeriesOffsets.h>

namespace kiv {
namespace {

using Estimates = std::vector<std::optional<Offsets>>;

TEST(SeriesOffsets, MeansRoundHalvesAwayFromZero) {
  const Estimates estimates = {Offsets{1, -1, 0}, Offsets{2, -2, 1}};
  // The parentheses keep the macro from taking the commas within the braces as separators of its
  // arguments.
  EXPECT_EQ(MeanOffsets(estimates, 0, 2), (Offsets{2, -2, 1}));
  const Estimates thirds = {Offsets{1, -1, 2}, Offsets{0, 0, 2}, Offsets{0, 0, 1}};
  EXPECT_EQ(MeanOffsets(thirds, 0, 3), (Offsets{0, 0, 2}));
}

TEST(SeriesOffsets, FailedEstimatesAreLeftOut) {
  const Estimates estimates = {Offsets{10, 0, 0}, std::nullopt, Offsets{20, 0, 0}};
  // The sum 30 is divided by the two estimates there are, giving 15, not by the three photos.
  EXPECT_EQ(MeanOffsets(estimates, 0, 3), (Offsets{15, 0, 0}));
  EXPECT_EQ(MeanOffsets(estimates, 1, 2), std::nullopt);
  EXPECT_EQ(MeanOffsets({}, 0, 0), std::nullopt);
}

TEST(SeriesOffsets, SameGivesEveryPhotoTheMean) {
  const Estimates estimates = {Offsets{3, 0, 0}, std::nullopt, Offsets{6, 0, 0}};
  const Estimates series = SeriesOffsets(estimates, 0);
  ASSERT_EQ(series.size(), 3u);
  for (const auto& offsets : series) EXPECT_EQ(offsets, (Offsets{5, 0, 0}));
}

TEST(SeriesOffsets, SmoothWindowIsCutAtBothEnds) {
  const Estimates estimates = {Offsets{0, 0, 0}, Offsets{10, 0, 0}, std::nullopt, Offsets{40, 0, 0},
                               Offsets{50, 0, 0}};
  // A window of 3 is the photo and one neighbour on each side. It does not reach further to make
  // up for a failed photo: photo 1 takes 0 and 10, but not the 40 of photo 3.
  const Estimates series = SeriesOffsets(estimates, 3);
  ASSERT_EQ(series.size(), 5u);
  EXPECT_EQ(series[0], (Offsets{5, 0, 0}));   // photos 0, 1
  EXPECT_EQ(series[1], (Offsets{5, 0, 0}));   // 0, 1 (2 failed)
  EXPECT_EQ(series[2], (Offsets{25, 0, 0}));  // 1, 3
  EXPECT_EQ(series[3], (Offsets{45, 0, 0}));  // 3, 4
  EXPECT_EQ(series[4], (Offsets{45, 0, 0}));  // 3, 4
  const Estimates wide = SeriesOffsets(estimates, 99);
  for (const auto& offsets : wide) EXPECT_EQ(offsets, (Offsets{25, 0, 0}));
}

}  // namespace
}  // namespace kiv
