/*
 * Tests the line format of worker records, written by FormatRecord and read back by RecordReader.
 * Bytes go in through Append in pieces of any size; Take then hands out a record, asks for more or
 * declares the stream broken. A record is a header line with kind and version, then name=value
 * lines, then an empty line.
 */
#include <gtest/gtest.h>

#include <vector>

#include <kiv/WorkerRecord.h>

namespace kiv {
namespace {

// Takes records until Take answers anything but kRecord, and leaves that answer in *last, so the
// caller can tell a stream that waits for more from a broken one.
std::vector<RecordFields> TakeAll(RecordReader* reader, RecordReader::Next* last,
                                  std::string* error) {
  std::vector<RecordFields> records;
  RecordFields fields;
  while ((*last = reader->Take(&fields, error)) == RecordReader::Next::kRecord) {
    records.push_back(fields);
  }
  return records;
}

TEST(WorkerRecord, EveryByteComesBackAndNoneBreaksALine) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
  // The tail holds a backslash with n and one with x41 as plain text, which would come back as a
  // line feed and an A if backslashes were not escaped. The two real line feeds at the end would
  // otherwise close the record early.
  const std::string value = all + "\\n\\x41\n\n";
  const std::string escaped = EscapeValue(value);
  EXPECT_EQ(escaped.find('\n'), std::string::npos);
  EXPECT_EQ(escaped.find('\r'), std::string::npos);

  RecordReader reader(kResultKind);
  const std::string text = FormatRecord(kResultKind, {{"message", value}, {"status", "failed"}});
  reader.Append(text.data(), text.size());
  RecordReader::Next last;
  std::string error;
  const std::vector<RecordFields> records = TakeAll(&reader, &last, &error);
  ASSERT_EQ(records.size(), 1u) << error;
  EXPECT_EQ(records[0].at("message"), value);
  EXPECT_EQ(records[0].at("status"), "failed");
  EXPECT_EQ(last, RecordReader::Next::kMore);
}

TEST(WorkerRecord, RecordsArriveInPiecesAndInBatches) {
  const std::string text =
      "kivbalance-result 1\nstatus=saving\ncorrection=1,2,3\n\n"
      "kivbalance-result 1\n\n"
      "kivbalance-result 1\nstatus=ok\nlater-field=x\n\n";
  // Single bytes and sevens cut through headers and fields, which must count as unfinished, not
  // broken. The full size puts three records into one Append, so Take has to give them out one by
  // one. The second has no fields and must not show those of the first.
  for (std::size_t piece : {std::size_t(1), std::size_t(7), text.size()}) {
    RecordReader reader(kResultKind);
    std::vector<RecordFields> records;
    RecordReader::Next last = RecordReader::Next::kMore;
    std::string error;
    for (std::size_t at = 0; at < text.size(); at += piece) {
      reader.Append(text.data() + at, std::min(piece, text.size() - at));
      for (const RecordFields& fields : TakeAll(&reader, &last, &error)) records.push_back(fields);
      ASSERT_EQ(last, RecordReader::Next::kMore) << error;
    }
    ASSERT_EQ(records.size(), 3u) << "pieces of " << piece;
    EXPECT_EQ(records[0], (RecordFields{{"status", "saving"}, {"correction", "1,2,3"}}));
    EXPECT_TRUE(records[1].empty());
    EXPECT_EQ(records[2], (RecordFields{{"status", "ok"}, {"later-field", "x"}}));
  }
}

TEST(WorkerRecord, StreamsNotInTheFormatAreRefused) {
  // The text 'autob' is refused without a line end, as it can no longer become the header, and a
  // space after the version counts as part of it. Hex escapes need two digits, and capitals such
  // as AB are refused.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"status: ok\n", "not a kivbalance-result record"},
      {"kivbalance-job 1\n\n", "not a kivbalance-result record"},
      {"autob", "not a kivbalance-result record"},
      {"\n", "not a kivbalance-result record"},
      {"kivbalance-result 2\nstatus=ok\n\n", "of version '2', not 1"},
      {"kivbalance-result 1 \n\n", "of version '1 ', not 1"},
      {"kivbalance-result 1\nstatus\n\n", "a broken line"},
      {"kivbalance-result 1\n=ok\n\n", "a broken line"},
      {"kivbalance-result 1\nstatus=ok\nstatus=failed\n\n", "a broken line"},
      {"kivbalance-result 1\nmessage=a\\qb\n\n", "a broken line"},
      {"kivbalance-result 1\nmessage=a\\x4\n\n", "a broken line"},
      {"kivbalance-result 1\nmessage=a\\x4G\n\n", "a broken line"},
      {"kivbalance-result 1\nmessage=a\\xAB\n\n", "a broken line"},
      {"kivbalance-result 1\nmessage=tail\\\n\n", "a broken line"},
      {"kivbalance-result 1\nmessage=a\rb\n\n", "a broken line"},
  };
  for (const auto& c : cases) {
    RecordReader reader(kResultKind);
    reader.Append(c.text, std::string(c.text).size());
    RecordFields fields;
    std::string error;
    EXPECT_EQ(reader.Take(&fields, &error), RecordReader::Next::kBroken) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
  }
}

TEST(WorkerRecord, AWholeFirstLineIsJudgedBeforeTheRecordEnds) {
  RecordReader reader(kResultKind);
  // This much could still become the right header, so the reader waits. The rest completes the
  // line with version 9, which is refused although no empty line has ended the record.
  const std::string start = "kivbalance-resul";
  reader.Append(start.data(), start.size());
  RecordFields fields;
  std::string error;
  EXPECT_EQ(reader.Take(&fields, &error), RecordReader::Next::kMore);
  const std::string rest = "t 9\nstatus=ok\n";
  reader.Append(rest.data(), rest.size());
  EXPECT_EQ(reader.Take(&fields, &error), RecordReader::Next::kBroken);
}

}  // namespace
}  // namespace kiv
