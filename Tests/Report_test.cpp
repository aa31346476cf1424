/*
 * Exercises the CSV report in both directions. Rows go out through WriteReport and are compared as
 * exact text. They come back either as a map from input name to estimate, through
 * ReadReportEstimates, or as complete rows, through ReadReportRows. Failures are pinned by their
 * full error text, so rewording a message breaks a test here. Further cases cover how the report
 * file itself is replaced: failed writes, symbolic links and permission bits. Plain file names
 * land in the working directory.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "TestFiles.h"
#include <kiv/ContactSheet.h>
#include <kiv/Report.h>

namespace kiv {
namespace {

using kivtest::Read;
using kivtest::Write;

using Estimates = std::map<std::string, std::optional<Correction>>;

// The leading flag is m_gains: false makes the three values offsets, true makes them gains.
Correction Offsets(double r, double g, double b) { return {false, {r, g, b}}; }
Correction Gains(double r, double g, double b) { return {true, {r, g, b}}; }

// One row needs every kind of quoting, the other none. Fields holding a comma, a quote or a line
// break are wrapped in quotes, with inner quotes doubled. Records end in CRLF, while the newline
// inside the name stays a bare LF. A photo without corrections leaves all six colour fields empty.
TEST(Report, RowsAreQuotedAsRfc4180) {
  ReportRow odd;
  odd.m_input = "a, \"b\"\nc.png";
  odd.m_status = PhotoStatus::kFailed;
  odd.m_method = "offsets";
  odd.m_message = "cannot load: \"x\"";
  odd.m_seconds = 0.25;
  ReportRow plain;
  plain.m_input = "d.jpg";
  plain.m_output = "out/d.jpg";
  plain.m_status = PhotoStatus::kOk;
  plain.m_method = "offsets";
  plain.m_estimate = Offsets(-3, 0, 12);
  plain.m_applied = Offsets(-3, 0, 12);
  std::string error;
  ASSERT_TRUE(WriteReport("report.csv", {odd, plain}, &error)) << error;
  EXPECT_EQ(Read("report.csv"),
            "input,output,status,method,est_red,est_green,est_blue,red,green,blue,seconds,message,"
            "confidence,marked\r\n"
            "\"a, \"\"b\"\"\nc.png\",,failed,offsets,,,,,,,0.250,\"cannot load: \"\"x\"\"\",,\r\n"
            "d.jpg,out/d.jpg,ok,offsets,-3,0,12,-3,0,12,0.000,,,\r\n");

  Estimates estimates;
  std::string method;
  ASSERT_TRUE(ReadReportEstimates("report.csv", &estimates, &method, &error)) << error;
  // The size must be checked before the lookups: operator[] inserts a missing name with an empty
  // estimate, which would then pass as the failed photo's std::nullopt.
  ASSERT_EQ(estimates.size(), 2u);
  EXPECT_EQ(estimates["a, \"b\"\nc.png"], std::nullopt);
  EXPECT_EQ(estimates["d.jpg"], Offsets(-3, 0, 12));
  EXPECT_EQ(method, "offsets");
}

// Gains go to four decimals, rounded, and come back as written.
TEST(Report, GainsKeepFourDecimals) {
  ReportRow row;
  row.m_input = "e.png";
  row.m_output = "out/e.png";
  row.m_status = PhotoStatus::kOk;
  row.m_method = "grey-world";
  // 1.23456 is written as 1.2346, and 0.99995 rounds up to 1.0000.
  row.m_estimate = Gains(1.23456, 1, 0.99995);
  row.m_applied = Gains(1.1, 1.00001, 0.5);
  std::string error;
  ASSERT_TRUE(WriteReport("gains.csv", {row}, &error)) << error;
  // Cuts off the header by skipping past the first CRLF. The final yes comes from the applied gain
  // of 0.5, as this row has no confidence.
  EXPECT_EQ(
      Read("gains.csv").substr(Read("gains.csv").find("\r\n") + 2),
      "e.png,out/e.png,ok,grey-world,1.2346,1.0000,1.0000,1.1000,1.0000,0.5000,0.000,,,yes\r\n");
  Estimates estimates;
  std::string method;
  ASSERT_TRUE(ReadReportEstimates("gains.csv", &estimates, &method, &error)) << error;
  // The estimate read back is the rounded one, so 1.23456 returns as 1.2346.
  EXPECT_EQ(estimates["e.png"], Gains(1.2346, 1, 1));
  EXPECT_EQ(method, "grey-world");
}

// The confidence to four decimals and the mark by the sheet's rule: a
// large correction applied (else estimated), or a low confidence.
TEST(Report, ConfidenceAndMark) {
  // The cases sit on both sides of each limit. An estimated gain of 2 is not marked when only 1.2
  // was applied, but is when nothing was. An offset of 21 is marked, one of -20 is not. Half of
  // kLowConfidence printing as 0.1500 also ties that constant to 0.3.
  const struct {
    std::optional<Correction> m_estimate, m_applied;
    std::optional<double> m_confidence;
    // The expected end of the line, confidence and mark, without the CRLF.
    const char* m_fields;
  } cases[] = {
      {Gains(1.2, 1, 0.9), Gains(1.2, 1, 0.9), 0.81234, "0.8123,"},
      {Gains(1.2, 1, 0.9), Gains(1.2, 1, 0.9), kLowConfidence / 2, "0.1500,yes"},
      {Gains(2, 1, 0.9), Gains(1.2, 1, 0.9), 0.9, "0.9000,"},
      {Gains(2, 1, 0.9), std::nullopt, 0.9, "0.9000,yes"},
      {Offsets(21, 0, 0), std::nullopt, std::nullopt, ",yes"},
      {Offsets(-20, 0, 0), Offsets(-20, 0, 0), std::nullopt, ","},
  };
  for (const auto& c : cases) {
    ReportRow row;
    // Every case has an estimate, so the dereference holds; only the applied correction may be
    // absent.
    row.m_method = c.m_estimate->m_gains ? "auto" : "offsets";
    row.m_estimate = c.m_estimate;
    row.m_applied = c.m_applied;
    row.m_confidence = c.m_confidence;
    const std::string line = ReportLine(row);
    // Compares just the tail: for "0.8123," that is 7 characters plus 2 for the CRLF, so the last
    // 9 of the line.
    EXPECT_EQ(line.substr(line.size() - 2 - std::string(c.m_fields).size()),
              std::string(c.m_fields) + "\r\n")
        << line;
  }
}

// A report read back whole gives the rows written, the sheet's record with
// the photos' paths; no file is no rows.
TEST(Report, RowsReadBack) {
  ReportRow failed;
  failed.m_input = "a,\"b\".png";
  failed.m_status = PhotoStatus::kFailed;
  failed.m_method = "auto";
  failed.m_message = "cannot load";
  failed.m_seconds = 0.5;
  failed.m_inputPath = "/in/a,\"b\".png";
  failed.m_outputPath = "/out/a,\"b\".png";
  ReportRow ok;
  ok.m_input = "c.jpg";
  ok.m_output = "out/c.jpg";
  ok.m_status = PhotoStatus::kOk;
  ok.m_method = "auto";
  ok.m_estimate = Gains(1.25, 1, 0.8);
  ok.m_applied = Gains(1.1, 1, 0.9);
  ok.m_confidence = 0.5;
  std::string error;
  // Without the flag the paths are not written, so they must come back empty even though the
  // failed row has them.
  for (const bool paths : {false, true}) {
    ASSERT_TRUE(WriteReport("rows.csv", {failed, ok}, &error, paths)) << error;
    std::vector<ReportRow> rows;
    ASSERT_TRUE(ReadReportRows("rows.csv", &rows, &error)) << error;
    ASSERT_EQ(rows.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const ReportRow& written = i == 0 ? failed : ok;
      // Comparing formatted lines rather than members checks the rows to the precision the file
      // keeps.
      EXPECT_EQ(ReportLine(rows[i], paths), ReportLine(written, paths));
      EXPECT_EQ(rows[i].m_inputPath, paths ? written.m_inputPath : "");
    }
  }
  // Starts with one row in the vector, so the empty result shows that the reader drops what the
  // caller passed in.
  std::vector<ReportRow> rows(1);
  EXPECT_TRUE(ReadReportRows("none.csv", &rows, &error));
  EXPECT_TRUE(rows.empty());
  Write("bad.csv", "input,status\na.png,balanced\n");
  EXPECT_FALSE(ReadReportRows("bad.csv", &rows, &error));
  // The header counts as row 1, so the first photo is row 2.
  EXPECT_EQ(error, "'bad.csv': row 2: unknown status 'balanced'");
}

TEST(Report, WritingFailsWithoutTouchingTheFolder) {
  std::string error;
  EXPECT_FALSE(WriteReport("/nowhere/report.csv", {}, &error));
  EXPECT_EQ(error, "cannot write '/nowhere/report.csv': No such file or directory");

  // The temporary file is made, then cannot take the place of a folder.
  mkdir("folder", 0777);
  // A folder at the report's own path lets the temporary file be written next to it and makes only
  // the final replacement fail.
  mkdir("folder/taken", 0777);
  EXPECT_FALSE(WriteReport("folder/taken", {}, &error));
  EXPECT_EQ(error, "cannot write 'folder/taken': Is a directory");
  DIR* folder = opendir("folder");
  ASSERT_NE(folder, nullptr);
  std::vector<std::string> names;
  while (const dirent* entry = readdir(folder)) names.push_back(entry->d_name);
  closedir(folder);
  // readdir gives names in no fixed order.
  std::sort(names.begin(), names.end());
  // Nothing but the folder remains, so the temporary file was removed after the failure.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "taken"}));
}

// A report written through a symbolic link replaces the file it points to
// and keeps the link; an existing report keeps its permission bits.
TEST(Report, WritingThroughALinkKeepsIt) {
  kivtest::Directory directory;
  Write(directory / "kept.csv", "old\n");
  ASSERT_EQ(chmod((directory / "kept.csv").c_str(), 0640), 0);
  // The link's target is relative, so it is resolved from the link's own directory and not from
  // the working directory.
  ASSERT_EQ(symlink("kept.csv", (directory / "report.csv").c_str()), 0);
  std::string error;
  ASSERT_TRUE(WriteReport(directory / "report.csv", {}, &error)) << error;
  struct stat status;
  // lstat looks at the link itself, where stat would follow it and hide that the link had been
  // replaced by a file.
  ASSERT_EQ(lstat((directory / "report.csv").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(Read(directory / "kept.csv").substr(0, 6), "input,");
  ASSERT_EQ(stat((directory / "kept.csv").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
  EXPECT_EQ(directory.Names(), (std::set<std::string>{"kept.csv", "report.csv"}));
}

// Reports of several shards joined, headers and all, in any column order.
TEST(Report, JoinedReportsAndOtherColumnOrders) {
  // The header in the middle must be skipped, not read as a photo called "input". The last row has
  // no line end and still counts.
  Write("joined.csv",
        "est_red,input,est_green,est_blue\n1,a.png,2,3\nest_red,input,est_green,est_blue\n"
        ",b.png,,\n4,c.png,5,6");
  Estimates estimates;
  std::string error, method;
  ASSERT_TRUE(ReadReportEstimates("joined.csv", &estimates, &method, &error)) << error;
  EXPECT_EQ(estimates.size(), 3u);
  EXPECT_EQ(estimates["a.png"], Offsets(1, 2, 3));
  EXPECT_EQ(estimates["b.png"], std::nullopt);
  EXPECT_EQ(estimates["c.png"], Offsets(4, 5, 6));
  // A report without a method column holds offsets.
  EXPECT_EQ(method, "offsets");
}

// An estimate may be blank only in all three colours, so "1,,3" is refused. A gain of 0 and an
// offset of 1.5 are bad estimates as well, and one report cannot mix methods.
TEST(Report, BadReportsAreRefused) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "'bad.csv': empty report"},
      {"input,est_red,est_green\n", "'bad.csv': no column est_blue"},
      {"input,est_red,est_green,est_blue\na,1,2\n", "'bad.csv': row 2 has 3 fields, the header 4"},
      {"input,est_red,est_green,est_blue\na,1,x,3\n", "'bad.csv': row 2: bad estimate"},
      {"input,est_red,est_green,est_blue\na,1,,3\n", "'bad.csv': row 2: bad estimate"},
      {"input,est_red,est_green,est_blue\n\"a,1,2,3\n", "'bad.csv': unterminated quoted field"},
      {"input,method,est_red,est_green,est_blue\na,auto,1.2,0,1\n",
       "'bad.csv': row 2: bad estimate"},
      {"input,method,est_red,est_green,est_blue\na,offsets,1.5,0,1\n",
       "'bad.csv': row 2: bad estimate"},
      {"input,method,est_red,est_green,est_blue\na,daylight,1,1,1\n",
       "'bad.csv': row 2: unknown method 'daylight'"},
      {"input,method,est_red,est_green,est_blue\na,auto,1,1,1\nb,offsets,1,1,1\n",
       "'bad.csv': estimates of two methods, auto and offsets"},
  };
  for (const auto& c : cases) {
    Write("bad.csv", c.text);
    Estimates estimates;
    std::string error, method;
    EXPECT_FALSE(ReadReportEstimates("bad.csv", &estimates, &method, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  Estimates estimates;
  std::string error, method;
  // A missing file is an error here, whereas ReadReportRows takes it as no rows.
  EXPECT_FALSE(ReadReportEstimates("missing.csv", &estimates, &method, &error));
  EXPECT_EQ(error, "cannot read 'missing.csv': No such file or directory");
}

}  // namespace
}  // namespace kiv
