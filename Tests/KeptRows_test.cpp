/*
 * Checks how the rows of a new run are joined to those of earlier runs, and how a journal beside
 * the report holds rows until the report is written. Rows are compared as the text ReportLine
 * makes of them. The second test works on disk: one KeptRows is destroyed without Finish, and the
 * next takes over its journal in Begin, then notes and finishes its own rows.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "TestFiles.h"
#include <kiv/KeptRows.h>

namespace kiv {
namespace {

ReportRow Row(const std::string& input, PhotoStatus status, double seconds) {
  ReportRow row;
  row.m_input = input;
  row.m_status = status;
  row.m_method = "auto";
  row.m_seconds = seconds;
  return row;
}

std::vector<std::string> Lines(const std::vector<ReportRow>& rows) {
  std::vector<std::string> lines;
  for (const ReportRow& row : rows) lines.push_back(ReportLine(row));
  return lines;
}

// A later row replaces its photo's, a skip keeps an earlier ok row, and
// the photos go in natural order.
TEST(KeptRows, LaterRowsReplaceEarlierOnes) {
  const std::vector<ReportRow> earlier = {
      Row("f10", PhotoStatus::kOk, 1), Row("f2", PhotoStatus::kOk, 2),
      Row("f3", PhotoStatus::kFailed, 3), Row("f4", PhotoStatus::kOk, 4)};
  const std::vector<ReportRow> later = {
      Row("f2", PhotoStatus::kSkipped, 0), Row("f3", PhotoStatus::kSkipped, 0),
      Row("f4", PhotoStatus::kCancelled, 5), Row("f1", PhotoStatus::kOk, 6)};
  // f2 keeps its ok row despite the skip, while f3 takes the skip because its earlier row had
  // failed. f4 takes the cancelled row even over an ok one. f10 has no later row and sorts after
  // f4 by number.
  EXPECT_EQ(Lines(MergeRows(earlier, later)),
            Lines({later[3], earlier[1], later[1], later[2], earlier[0]}));
  EXPECT_EQ(JournalPath("a/b/run.csv"), "a/b/.run.csv.journal");
  EXPECT_EQ(JournalPath("run.csv"), ".run.csv.journal");
}

// A journal that a killed run left goes into the file at once; the next
// run's own journal holds its rows until the file is written.
TEST(KeptRows, AKilledRunsJournalIsKept) {
  kivtest::Directory folder;
  const std::string path = folder / "run.csv";
  std::string error;
  ASSERT_TRUE(WriteReport(path, {Row("a", PhotoStatus::kOk, 1)}, &error)) << error;
  {
    KeptRows killed(path, false);
    ASSERT_TRUE(killed.Begin(&error)) << error;
    killed.Note(Row("b", PhotoStatus::kOk, 2));
  }
  KeptRows resumed(path, false);
  ASSERT_TRUE(resumed.Begin(&error)) << error;
  std::vector<ReportRow> rows;
  ASSERT_TRUE(ReadReportRows(path, &rows, &error)) << error;
  EXPECT_EQ(Lines(rows), Lines({Row("a", PhotoStatus::kOk, 1), Row("b", PhotoStatus::kOk, 2)}));
  resumed.Note(Row("c", PhotoStatus::kFailed, 3));
  // Only c is expected: Begin has already moved b into the report, and reading replaces what the
  // vector held.
  ASSERT_TRUE(ReadReportRows(JournalPath(path), &rows, &error)) << error;
  EXPECT_EQ(Lines(rows), Lines({Row("c", PhotoStatus::kFailed, 3)}));
  // The skip of b must not displace the ok row that came from the killed run's journal.
  ASSERT_TRUE(resumed.Finish(
      {Row("b", PhotoStatus::kSkipped, 0), Row("c", PhotoStatus::kFailed, 3)}, &error))
      << error;
  ASSERT_TRUE(ReadReportRows(path, &rows, &error)) << error;
  EXPECT_EQ(Lines(rows), Lines({Row("a", PhotoStatus::kOk, 1), Row("b", PhotoStatus::kOk, 2),
                                Row("c", PhotoStatus::kFailed, 3)}));
  EXPECT_NE(access(JournalPath(path).c_str(), F_OK), 0);

  // A report with an unreadable status makes Begin fail, and no journal may be left behind.
  kivtest::Write(path, "input,status\nx,unknown\n");
  KeptRows broken(path, false);
  EXPECT_FALSE(broken.Begin(&error));
  EXPECT_NE(access(JournalPath(path).c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kiv
