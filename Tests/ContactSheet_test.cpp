/*
 * Checks the contact sheet from its rules to its markup: which corrections are marked, where
 * thumbnails lie and what the written page holds. The tests of limits and paths call functions on
 * plain values; those of the page call WriteContactSheet, read the file back and search it for
 * exact pieces of HTML. Attribute names, their order and their spacing are therefore part of what
 * is checked, and a change to the markup has to be made here too.
 */
#include <gtest/gtest.h>

#include <string>

#include "TestFiles.h"
#include <kiv/ContactSheet.h>

namespace kiv {
namespace {

// The flag in front says how the three values are read: false for offsets, where 0 changes
// nothing, true for gains, where 1 does.
Correction Offsets3(double r, double g, double b) { return {false, {r, g, b}}; }
Correction Gains3(double r, double g, double b) { return {true, {r, g, b}}; }

// Gives an empty string if the folder cannot be read or its path does not fit the buffer; paths
// built on it would then start at the root.
std::string Here() {
  char here[4096];
  return getcwd(here, sizeof here) != nullptr ? here : "";
}

TEST(ContactSheet, MarksFollowTheStatedLimits) {
  struct Case {
    std::optional<Correction> estimate, applied;
    std::optional<double> confidence;
    const char* reason;
  };
  // The limits themselves are still unmarked: offsets of 20 either way, gains of 1.5 and 0.67, a
  // confidence of 0.3. With nothing applied the estimate is judged, as for the offset of -21, and
  // a missing confidence is not a low one.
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
  // The largest channel by absolute value decides, against the limit of 20: 30 / 20 = 1.5, while
  // -10 would give 0.5.
  EXPECT_DOUBLE_EQ(CorrectionSize(Offsets3(-10, 4, 30)), 1.5);
  EXPECT_DOUBLE_EQ(CorrectionSize(Offsets3(0, 0, 0)), 0);
  EXPECT_NEAR(CorrectionSize(Gains3(1.5, 1, 1)), 1, 1e-12);
  // Both gain limits give exactly 1 although they are not exact reciprocals: 1 / 1.5 is 0.6667,
  // not 0.67.
  EXPECT_NEAR(CorrectionSize(Gains3(1, 0.67, 1)), 1, 1e-12);
  // Size is not the plain distance from 1: a gain of 0.5 is 0.5 away and 1.6 is 0.6 away, yet 0.5
  // ranks as the larger correction.
  EXPECT_GT(CorrectionSize(Gains3(1, 1, 0.5)), CorrectionSize(Gains3(1.6, 1, 1)));
}

TEST(ContactSheet, ThumbnailsLieBesideThePage) {
  EXPECT_EQ(ThumbnailFolder("/a/run.html"), "/a/run_files");
  // A dot in a folder's name is no extension. Below, just the last suffix goes, so run.v2 keeps
  // its own dot.
  EXPECT_EQ(ThumbnailFolder("/a.b/run"), "/a.b/run_files");
  EXPECT_EQ(ThumbnailFolder("/a/run.v2.htm"), "/a/run.v2_files");
  // Photos of one folder need prefixes of their own, or their thumbnails would overwrite each
  // other.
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
  const std::string page = Here() + "/page.html";
  ASSERT_TRUE(WriteContactSheet(page, {photo}, 320, &error)) << error;
  // The page was written by its absolute path and is read by the relative one; both name the same
  // file in the working folder.
  const std::string html = kivtest::Read("page.html");
  EXPECT_NE(html.find(">&lt;b&gt;&amp;&quot;#?.png</a>"), std::string::npos);
  // In a link the characters are percent-encoded instead: a bare # or ? would end the path and the
  // browser would ask for another file. The slashes stay as they are.
  EXPECT_NE(html.find("/photos/in/%3Cb%3E%26%22%23%3F.png\""), std::string::npos);
  EXPECT_NE(html.find("/photos/out/x%20y.png\""), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
}

// A neutral can be picked on a card only where the worker's record of the
// photo as stored reads whole: the page turns a click into a stored pixel
// by it.
TEST(ContactSheet, CardsCarryTheHooksAndThePhotoAsStored) {
  struct Case {
    const char* shape;  // PREFIX-photo.txt; null: none
    const char* attributes;
  };
  // A whole record is three numbers and a newline: width and height above 0, orientation 1 to 8.
  // The newline shows that the end was written; without it "4000 3000 6" could be the start of a
  // longer record.
  const Case cases[] = {
      {"4000 3000 6\n", " data-width=\"4000\" data-height=\"3000\" data-orientation=\"6\""},
      {"1 1 1\n", " data-width=\"1\" data-height=\"1\" data-orientation=\"1\""},
      {nullptr, nullptr},
      {"", nullptr},
      {"4000 3000 6", nullptr},  // cut short
      {"4000 3000 9\n", nullptr},
      {"4000 3000 0\n", nullptr},
      {"4000 -3000 6\n", nullptr},
      {"0 3000 6\n", nullptr},
      {"4000 3000\n", nullptr},
      {"4000 3000 6 7\n", nullptr},
      {"99999999999999999999999 3000 6\n", nullptr},  // beyond any width
  };
  const kivtest::Directory folder;
  const std::string page = Here() + "/" + (folder / "page.html");
  for (const Case& c : cases) {
    SheetPhoto photo;
    photo.m_relative = "a/b.jpg";
    photo.m_inputPath = Here() + "/" + (folder / "b.jpg");
    photo.m_status = PhotoStatus::kOk;
    photo.m_thumbnails = Here() + "/" + (folder / "thumb");
    // The picture is there in every case, so the record alone decides whether it can be picked.
    kivtest::Write(folder / "thumb-before.jpg", "any");
    // Clears the record of the case before, which the case without one would otherwise find.
    std::remove((folder / "thumb-photo.txt").c_str());
    if (c.shape != nullptr) kivtest::Write(folder / "thumb-photo.txt", c.shape);
    std::string error;
    ASSERT_TRUE(WriteContactSheet(page, {photo}, 320, &error)) << error;
    const std::string html = kivtest::Read(page);
    // The size is 0.0000 because the photo has neither an estimate nor an applied correction.
    const std::string card = "data-input=\"a/b.jpg\" data-status=\"ok\" data-size=\"0.0000\"";
    const std::size_t at = html.find(card);
    ASSERT_NE(at, std::string::npos) << html;
    const std::string rest = html.substr(at + card.size());
    const bool pickable = c.attributes != nullptr;
    // The rest must begin with the attributes and then the closing bracket, so a card with a bad
    // record carries none of them, not even the numbers that could be read.
    EXPECT_EQ(rest.rfind(pickable ? std::string(c.attributes) + ">" : ">", 0), 0u)
        << (c.shape ? c.shape : "none");
    EXPECT_EQ(html.find("<img class=\"before\" data-action=\"pick\"") != std::string::npos,
              pickable)
        << (c.shape ? c.shape : "none");
    // Rejecting, strength and saving do not depend on the stored shape, so these must be there in
    // the refused cases too.
    for (const char* hook : {"<input type=\"checkbox\" data-action=\"reject\">",
                             "<input type=\"range\" data-action=\"strength\" min=\"0\" "
                             "max=\"1.5\" step=\"0.05\" value=\"1\">",
                             "<button type=\"button\" data-action=\"save\">",
                             "id=\"statuses\">[\"failed\",\"cancelled\",\"skipped\",\"ok\"]"}) {
      EXPECT_NE(html.find(hook), std::string::npos) << hook;
    }
  }
}

// The script and the style sheet are built in from their own files.
TEST(ContactSheet, ThePageHoldsItsScriptAndStyleSheet) {
  const kivtest::Directory folder;
  const std::string page = Here() + "/" + (folder / "page.html");
  std::string error;
  // No photos at all is not an error: the page is still written whole.
  ASSERT_TRUE(WriteContactSheet(page, {}, 320, &error)) << error;
  const std::string html = kivtest::Read(page);
  // The box is 160px, half of the 320 passed in.
  EXPECT_NE(html.find("<style>:root { --box: 160px; }\n/* kivbalance's contact sheet."),
            std::string::npos);
  EXPECT_NE(html.find("<script>\n// kivbalance's contact sheet as a review page"),
            std::string::npos);
  // Script, body and page close in this order at the end, which a page cut off while being written
  // would lack.
  EXPECT_NE(html.find("})();\n</script>\n</body>\n</html>\n"), std::string::npos);
}

}  // namespace
}  // namespace kiv
