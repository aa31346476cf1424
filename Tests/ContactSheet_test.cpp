#include <gtest/gtest.h>

#include <string>

#include "TestFiles.h"
#include <kiv/ContactSheet.h>

namespace kiv {
namespace {

Correction Offsets3(double r, double g, double b) { return {false, {r, g, b}}; }
Correction Gains3(double r, double g, double b) { return {true, {r, g, b}}; }

TEST(ContactSheet, MarksFollowTheStatedLimits) {
  struct Case {
    std::optional<Correction> estimate, applied;
    std::optional<double> confidence;
    const char* reason;
  };
  const Case cases[] = {
      {Offsets3(20, -20, 0), Offsets3(20, -20, 0), std::nullopt, ""},
      {Offsets3(0, 0, 21), Offsets3(0, 0, 21), std::nullopt, "large correction"},
      {Offsets3(-21, 0, 0), std::nullopt, std::nullopt, "large correction"},
      // What was applied decides, not what was estimated (a series).
      {Offsets3(40, 0, 0), Offsets3(5, 0, 0), std::nullopt, ""},
      {Gains3(1.5, 0.67, 1), Gains3(1.5, 0.67, 1), std::nullopt, ""},
      {Gains3(1.51, 1, 1), Gains3(1.51, 1, 1), 0.9, "large correction"},
      {Gains3(1, 0.66, 1), Gains3(1, 0.66, 1), std::nullopt, "large correction"},
      {Gains3(1, 1, 1), Gains3(1, 1, 1), 0.29, "low confidence"},
      {Gains3(1, 1, 1), Gains3(1, 1, 1), 0.3, ""},
      {Gains3(2, 1, 1), Gains3(2, 1, 1), 0.1, "large correction, low confidence"},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SheetPhoto photo;
    photo.m_estimate = c.estimate;
    photo.m_applied = c.applied;
    photo.m_confidence = c.confidence;
    EXPECT_EQ(MarkReason(photo), c.reason)
        << (c.applied ? c.applied->m_values[0] : -1) << " " << c.confidence.value_or(-1);
  }
}

TEST(ContactSheet, SizeIsAMultipleOfTheLimit) {
  EXPECT_DOUBLE_EQ(CorrectionSize(Offsets3(-10, 4, 30)), 1.5);
  EXPECT_DOUBLE_EQ(CorrectionSize(Offsets3(0, 0, 0)), 0);
  EXPECT_NEAR(CorrectionSize(Gains3(1.5, 1, 1)), 1, 1e-12);
  EXPECT_NEAR(CorrectionSize(Gains3(1, 0.67, 1)), 1, 1e-12);
  EXPECT_GT(CorrectionSize(Gains3(1, 1, 0.5)), CorrectionSize(Gains3(1.6, 1, 1)));
}

TEST(ContactSheet, ThumbnailsLieBesideThePage) {
  EXPECT_EQ(ThumbnailFolder("/a/run.html"), "/a/run_files");
  EXPECT_EQ(ThumbnailFolder("/a.b/run"), "/a.b/run_files");
  EXPECT_EQ(ThumbnailFolder("/a/run.v2.htm"), "/a/run.v2_files");
  EXPECT_NE(ThumbnailPrefix("/f", "a/x.jpg"), ThumbnailPrefix("/f", "a/y.jpg"));
  EXPECT_EQ(ThumbnailPrefix("/f", "a/x.jpg").rfind("/f/", 0), 0u);
}

// Names that HTML or a URL would take for markup are shown and linked as
// they are.
TEST(ContactSheet, NamesAreEscapedAndLinksEncoded) {
  SheetPhoto photo;
  photo.m_relative = "<b>&\"#?.png";
  photo.m_inputPath = "/photos/in/<b>&\"#?.png";
  photo.m_outputPath = "/photos/out/x y.png";
  photo.m_status = PhotoStatus::kOk;
  std::string error;
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  const std::string page = std::string(here) + "/page.html";
  ASSERT_TRUE(WriteContactSheet(page, {photo}, 320, &error)) << error;
  const std::string html = kivtest::Read("page.html");
  EXPECT_NE(html.find(">&lt;b&gt;&amp;&quot;#?.png</a>"), std::string::npos);
  EXPECT_NE(html.find("/photos/in/%3Cb%3E%26%22%23%3F.png\""), std::string::npos);
  EXPECT_NE(html.find("/photos/out/x%20y.png\""), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
}

}  // namespace
}  // namespace kiv
