/*
 * Checks how the estimates of a series of photos become one correction for each photo.
 * MeanCorrection averages a range of estimates, and SeriesCorrections applies such means to the
 * whole series or to a window around each photo. Offsets are averaged arithmetically to whole
 * numbers, gains geometrically to four decimals. Failed estimates are empty optionals that add
 * nothing to a mean, yet their photos still get a correction.
 */
#include <gtest/gtest.h>

#include <kiv/SeriesCorrections.h>

namespace kiv {
namespace {

using Estimates = std::vector<std::optional<Correction>>;

Correction Offsets(double r, double g, double b) { return {false, {r, g, b}}; }
Correction Gains(double r, double g, double b) { return {true, {r, g, b}}; }

TEST(SeriesCorrections, MeansRoundHalvesAwayFromZero) {
  // The means 1.5, -1.5 and 0.5 become 2, -2 and 1; the thirds below, 1/3, -1/3 and 5/3, become 0,
  // 0 and 2.
  const Estimates estimates = {Offsets(1, -1, 0), Offsets(2, -2, 1)};
  EXPECT_EQ(MeanCorrection(estimates, 0, 2), Offsets(2, -2, 1));
  const Estimates thirds = {Offsets(1, -1, 2), Offsets(0, 0, 2), Offsets(0, 0, 1)};
  EXPECT_EQ(MeanCorrection(thirds, 0, 3), Offsets(0, 0, 2));
}

TEST(SeriesCorrections, GainsTakeTheGeometricMeanToFourDecimals) {
  // 2 and 0.5 meet at 1, not at 1.25; 1.1 and 1.2 at 1.148912..., and
  // 0.8, 0.9, 1.3 at 0.978194...
  const Estimates estimates = {Gains(2, 1.1, 0.8), Gains(0.5, 1.2, 0.9), std::nullopt,
                               Gains(1, 1.1489, 1.3)};
  EXPECT_EQ(MeanCorrection(estimates, 0, 2), Gains(1, 1.1489, 0.8485));
  // The failed estimate does not count towards the root either: blue is the cube root of 0.8 * 0.9
  // * 1.3 = 0.936, not the fourth root.
  EXPECT_EQ(MeanCorrection(estimates, 0, 4), Gains(1, 1.1489, 0.9782));
}

TEST(SeriesCorrections, FailedEstimatesAreLeftOut) {
  const Estimates estimates = {Offsets(10, 0, 0), std::nullopt, Offsets(20, 0, 0)};
  EXPECT_EQ(MeanCorrection(estimates, 0, 3), Offsets(15, 0, 0));
  // The range stops before its second index, so this one holds the failed photo alone and has no
  // mean.
  EXPECT_EQ(MeanCorrection(estimates, 1, 2), std::nullopt);
  EXPECT_EQ(MeanCorrection({}, 0, 0), std::nullopt);
}

TEST(SeriesCorrections, SameGivesEveryPhotoTheMean) {
  const Estimates estimates = {Offsets(3, 0, 0), std::nullopt, Offsets(6, 0, 0)};
  // A window of 0 stands for the whole series: (3 + 6) / 2 = 4.5 rounds to 5, for the failed photo
  // too.
  const Estimates series = SeriesCorrections(estimates, 0);
  ASSERT_EQ(series.size(), 3u);
  for (const auto& offsets : series) EXPECT_EQ(offsets, Offsets(5, 0, 0));
}

TEST(SeriesCorrections, SmoothWindowIsCutAtBothEnds) {
  const Estimates estimates = {Offsets(0, 0, 0), Offsets(10, 0, 0), std::nullopt, Offsets(40, 0, 0),
                               Offsets(50, 0, 0)};
  const Estimates series = SeriesCorrections(estimates, 3);
  ASSERT_EQ(series.size(), 5u);
  EXPECT_EQ(series[0], Offsets(5, 0, 0));   // photos 0, 1
  EXPECT_EQ(series[1], Offsets(5, 0, 0));   // 0, 1 (2 failed)
  EXPECT_EQ(series[2], Offsets(25, 0, 0));  // 1, 3
  EXPECT_EQ(series[3], Offsets(45, 0, 0));  // 3, 4
  EXPECT_EQ(series[4], Offsets(45, 0, 0));  // 3, 4
  // A window wider than the series covers all of it from every photo: (0 + 10 + 40 + 50) / 4 = 25.
  const Estimates wide = SeriesCorrections(estimates, 99);
  for (const auto& offsets : wide) EXPECT_EQ(offsets, Offsets(25, 0, 0));
}

}  // namespace
}  // namespace kiv
