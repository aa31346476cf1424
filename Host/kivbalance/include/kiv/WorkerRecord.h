// What kivbalance and its worker script say to each other. This header is
// the one description of the format; the worker's side is worker.lua.
//
// Each worker is one kivhost running worker.lua, long-lived: it reads job
// records on its standard input, one photo each, and answers each job on
// descriptor 3 with result records, in order. Nothing it prints elsewhere
// (standard output and error go to kivbalance's log of the photo) is read
// as a result, so no file name, message or library warning can pose as one.
//
// A record is lines ended by a line break:
//   KIND VERSION     "kivbalance-job 1" or "kivbalance-result 1"
//   key=value        any number of them, each key at most once
//   (empty line)     the end of the record
// Values are escaped: a backslash is written "\\", a line break "\n", and
// every other byte below 0x20 and 0x7f as "\xHH" (two lower-case hex
// digits); every other byte stands for itself, so a value never holds a
// line break. Readers ignore the keys they do not know, so that fields can
// be added; the version changes only when a key changes meaning, and a
// reader refuses a record of another version.
//
// Job keys:
//   task        "estimate" (estimate only, write nothing), "balance", or
//               "measure": the gains that make a square of the input
//               neutral (grey world over it, every pixel counted), given
//               as the estimate; nothing is written
//   input       the photo's path
//   output      where the balanced photo goes (balance)
//   method      "offsets" or the name of a white-balance estimator
//   correction  R,G,B: apply this instead of estimating (integers for
//               offsets, gains otherwise)
//   strength    0..1.5: gains are applied to this power (absent: 1)
//   x, y, r     measure: the square's centre, as stored, and half side
//               (r absent: 1 % of the shorter side, at least 1)
//   quality     1..100 (absent: SaveBitmap's default)
//   subsampling "444" or "420" (absent: SaveBitmap's default)
//   metadata    "yes" or "no": carry metadata and resolution over
//   thumbnails  PREFIX: also write PREFIX-before.jpg and PREFIX-after.jpg
//               (estimate: the first only), upright, for a contact sheet
//   thumbnail-size  their long side (absent: 320)
//
// Result keys:
//   status      "ok" or "failed" end the job; "saving" is sent just before
//               the output is written, with what the final record would
//               hold, so that a worker ended during the save has still
//               told its correction (the output, if whole, is the photo's)
//   method      the method that made the estimate and the correction
//   estimate    R,G,B as the method gives it (gains with four decimals)
//   confidence  0..1, from the gain methods
//   correction  R,G,B: what was applied, strength and all (or is being,
//               with "saving")
//   message     why the job failed
//   note        why the photo's ICC profile was not used (sRGB was)
//
// The worker's exit status says one thing each, as xargs reads its
// children's: 0 there are no more jobs (its input ended, or nobody reads
// its results) and every job it read was answered; 1 kivhost
// failed (its plug-in did not load, or the worker itself raised an error);
// 2 kivhost's usage error; 3 a job it could not read (a kivbalance and a
// worker of different versions); ended by a signal, it crashed or was
// killed. Only the job in hand is lost: kivbalance starts a new worker.
#ifndef KIV_KIVBALANCE_WORKERRECORD_H
#define KIV_KIVBALANCE_WORKERRECORD_H

#include <map>
#include <string>

namespace kiv {

constexpr char kJobKind[] = "kivbalance-job";
constexpr char kResultKind[] = "kivbalance-result";
constexpr int kRecordVersion = 1;

constexpr int kWorkerDone = 0;
constexpr int kWorkerHostFailed = 1;
constexpr int kWorkerUsage = 2;
constexpr int kWorkerBadJob = 3;

// The descriptor a worker writes its results to; the one after it holds
// the lock on the run's folder (StaleRuns.h) and is not the worker's to use.
constexpr int kResultDescriptor = 3;

using RecordFields = std::map<std::string, std::string>;

// A value as it is written in a record.
std::string EscapeValue(const std::string& value);

// The record of `kind` with these fields, ending with its empty line.
std::string FormatRecord(const char* kind, const RecordFields& fields);

// Reads records of one kind from a stream of text as it arrives.
class RecordReader {
 public:
  explicit RecordReader(const char* kind) : m_kind(kind) {}

  // Adds text read from the stream.
  void Append(const char* data, std::size_t size) { m_text.append(data, size); }

  enum class Next { kRecord, kMore, kBroken };
  // kRecord: the first whole record's fields are in `fields` and it is
  // consumed; kMore: no whole record yet; kBroken: the stream is not in
  // the format (or of another version), with the reason in `error`.
  Next Take(RecordFields* fields, std::string* error);

 private:
  std::string m_kind;
  std::string m_text;
};

}  // namespace kiv

#endif
