/*
 * Pins the exact text a run prints: PhotoLine for one photo's outcome, with and without the
 * verbose flag, and StoppedLine for the summary of a run that was stopped early. Rows are filled
 * in by hand, so no photo is loaded or written.
 */
#include <gtest/gtest.h>

#include <kiv/RunLines.h>

namespace kiv {
namespace {

Correction Offsets(double r, double g, double b) { return {false, {r, g, b}}; }

// Each status's line, plain and with -v; the photo is named as the user
// named its output.
TEST(RunLines, APhotoLineForEachOutcome) {
  Photo photo;
  photo.m_relative = "a/x.jpg";
  photo.m_output = "out/a/x.jpg";
  ReportRow balanced;
  balanced.m_status = PhotoStatus::kOk;
  balanced.m_output = "out/a/x.jpg";
  balanced.m_estimate = Offsets(3, -2, 1);
  balanced.m_applied = Offsets(2, -1, 0);
  balanced.m_seconds = 1.234;
  ReportRow noted = balanced;
  noted.m_message = "profile not used: damaged";
  ReportRow estimated = balanced;
  // With neither an output nor an applied correction, the line loses its arrow and shows the
  // estimate in the correction's place.
  estimated.m_output.clear();
  estimated.m_applied.reset();
  ReportRow failed;
  failed.m_status = PhotoStatus::kFailed;
  failed.m_message = "cannot load 'in/a/x.jpg'";
  // This row has no output of its own, so the path after the arrow comes from the photo.
  ReportRow skipped;
  skipped.m_status = PhotoStatus::kSkipped;
  ReportRow cancelled;
  cancelled.m_status = PhotoStatus::kCancelled;
  // The time is set but expected in neither line.
  cancelled.m_seconds = 0.5;
  const struct {
    // Refers to the rows above, which outlive the array.
    const ReportRow& m_row;
    const char* m_plain;
    const char* m_verbose;
  } cases[] = {
      {balanced, "ok a/x.jpg -> out/a/x.jpg (2, -1, 0)",
       "ok a/x.jpg -> out/a/x.jpg (2, -1, 0) estimate (3, -2, 1) 1.23 s"},
      {noted, "ok a/x.jpg -> out/a/x.jpg (2, -1, 0): profile not used: damaged",
       "ok a/x.jpg -> out/a/x.jpg (2, -1, 0) estimate (3, -2, 1) 1.23 s: profile not used: "
       "damaged"},
      {estimated, "ok a/x.jpg (3, -2, 1)", "ok a/x.jpg (3, -2, 1) estimate (3, -2, 1) 1.23 s"},
      {failed, "failed a/x.jpg: cannot load 'in/a/x.jpg'",
       "failed a/x.jpg: cannot load 'in/a/x.jpg'"},
      {skipped, "skipped a/x.jpg -> out/a/x.jpg", "skipped a/x.jpg -> out/a/x.jpg"},
      {cancelled, "cancelled a/x.jpg", "cancelled a/x.jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PhotoLine(photo, c.m_row, false), c.m_plain);
    EXPECT_EQ(PhotoLine(photo, c.m_row, true), c.m_verbose);
  }
}

// Skipped and failed photos are counted only when there are some; the
// counts add up to the run's photos.
TEST(RunLines, TheStoppedLineCountsEveryPhoto) {
  BalanceOptions options;
  std::vector<ReportRow> rows(2);
  rows[0].m_status = PhotoStatus::kOk;
  rows[1].m_status = PhotoStatus::kCancelled;
  // Two rows for a run of 5 photos leave 3 not started.
  EXPECT_EQ(StoppedLine(options, rows, 5),
            "stopped: 1 balanced, 1 cancelled, 3 not started; run the same command with "
            "--skip-existing to go on");
  // Now 4 rows cover all 4 photos, and the zero not started is still printed. The report and the
  // sheet are named once their options are set.
  rows.resize(4);
  rows[2].m_status = PhotoStatus::kFailed;
  rows[3].m_status = PhotoStatus::kSkipped;
  options.m_report = "r.csv";
  options.m_sheet = "s.html";
  EXPECT_EQ(StoppedLine(options, rows, 4),
            "stopped: 1 balanced, 1 skipped, 1 failed, 1 cancelled, 0 not started; report r.csv; "
            "sheet s.html; run the same command with --skip-existing to go on");
}

}  // namespace
}  // namespace kiv
