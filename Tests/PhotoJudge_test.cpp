/*
 * Hands made-up worker outcomes to Judge and checks the verdict that comes back. Small builders
 * make the photo and the common outcomes: an answer, a process that ended, an interruption. The
 * first test walks a table pairing a pass and an outcome with the expected verdict, and builds a
 * new JobRecord per row so that no state passes between rows. The second keeps one record and adds
 * to it step by step, so its checks depend on their order.
 */
#include <gtest/gtest.h>

#include <kiv/PhotoJudge.h>

namespace kiv {
namespace {

Correction Gains(double r, double g, double b) { return {true, {r, g, b}}; }

// The absolute paths differ from the user's names by the prefix /home/u/, so a message built from
// them shows whether Judge put the user's names back.
Photo Named() {
  Photo photo;
  photo.m_relative = "a/x.jpg";
  photo.m_input = "in/a/x.jpg";
  photo.m_inputPath = "/home/u/in/a/x.jpg";
  photo.m_output = "out/a/x.jpg";
  photo.m_outputPath = "/home/u/out/a/x.jpg";
  return photo;
}

WorkerOutcome Answer(const RecordFields& result) {
  WorkerOutcome outcome;
  outcome.m_answered = true;
  outcome.m_result = result;
  return outcome;
}

// The loop below turns this into three flags: both estimate passes set m_estimating, kEstimateOnly
// also sets m_estimateOnly, kBalanceGiven sets m_correctionGiven alone, and kBalance sets none.
enum Pass { kEstimate, kEstimateOnly, kBalance, kBalanceGiven };

// Rows fill this by position, so the order of the fields is the order of the values in the table.
struct Case {
  const char* m_what;
  Pass m_pass;
  WorkerOutcome m_outcome;
  bool m_outputReplaced;
  std::optional<PhotoStatus> m_status;
  // Empty is an expectation too: Judge must then give no estimate, although the record holds one.
  std::optional<Correction> m_estimate;
  std::optional<Correction> m_applied;
  std::string m_message;
};

// With signal 0 the reason comes from the log or the status. The first line starting "kivhost: "
// gives the message, without that prefix; a log that merely mentions kivhost falls back to
// "kivhost ended with status 1".
WorkerOutcome Ended(int signal, int status, const std::string& log) {
  WorkerOutcome outcome;
  outcome.m_signal = signal;
  outcome.m_exitStatus = status;
  outcome.m_log = log;
  return outcome;
}

// Empty fields stand for a stop before the worker told that it was saving.
WorkerOutcome Interrupted(const RecordFields& saving) {
  WorkerOutcome outcome;
  outcome.m_interrupted = true;
  outcome.m_saving = saving;
  return outcome;
}

// The run knew the estimate 1.1,1,0.9 before a job of a given correction
// (a series); the worker tells 1.2,1,0.8 where it estimates.
TEST(PhotoJudge, EachOutcomeGivesItsVerdict) {
  const RecordFields estimated = {
      {"status", "ok"}, {"estimate", "1.2000,1.0000,0.8000"}, {"confidence", "0.25"}};
  const RecordFields balanced = {{"status", "ok"},
                                 {"estimate", "1.2000,1.0000,0.8000"},
                                 {"correction", "1.1000,1.0000,0.9000"}};
  RecordFields noted = balanced;
  noted["note"] = "profile not used: damaged";
  const RecordFields saving = {{"status", "saving"}, {"correction", "1.1000,1.0000,0.9000"}};
  // Judge puts its own words before m_broken, but gives m_startError as it stands.
  WorkerOutcome broken;
  broken.m_broken = "a line without '='";
  WorkerOutcome unstarted;
  unstarted.m_startError = "cannot run '/bin/kivhost': Permission denied";
  // Both answered and interrupted: the interruption wins, so the row expects kCancelled and no
  // message instead of kFailed with "stopped".
  WorkerOutcome stoppedAnswer = Answer({{"status", "failed"}, {"message", "stopped"}});
  stoppedAnswer.m_interrupted = true;
  const std::optional<PhotoStatus> goesOn;
  // The two differ in red and blue, so a row shows which estimate Judge took. known also has the
  // numbers of the "correction" field, hence its use as the applied correction.
  const Correction told = Gains(1.2, 1, 0.8), known = Gains(1.1, 1, 0.9);
  const Case cases[] = {
      {"an estimate, the balance pass follows",
       kEstimate,
       Answer(estimated),
       false,
       goesOn,
       told,
       {},
       ""},
      {"an estimate ends an estimate-only run",
       kEstimateOnly,
       Answer(estimated),
       false,
       PhotoStatus::kOk,
       told,
       {},
       ""},
      {"ok without an estimate is a failure",
       kEstimate,
       Answer({{"status", "ok"}}),
       false,
       PhotoStatus::kFailed,
       known,
       {},
       "the worker gave no reason"},
      {"the worker's reason, with the paths as the user named them",
       kEstimate,
       Answer({{"status", "failed"},
               {"message", "cannot open '/home/u/in/a/x.jpg' for '/home/u/out/a/x.jpg'"}}),
       false,
       PhotoStatus::kFailed,
       known,
       {},
       "cannot open 'in/a/x.jpg' for 'out/a/x.jpg'"},
      {"balanced: the estimate told and the correction applied", kBalance, Answer(balanced), false,
       PhotoStatus::kOk, told, known, ""},
      {"a given correction keeps the estimate known", kBalanceGiven, Answer(balanced), false,
       PhotoStatus::kOk, known, known, ""},
      {"balanced in sRGB, the photo's profile not used", kBalance, Answer(noted), false,
       PhotoStatus::kOk, told, known, "profile not used: damaged"},
      {"estimated only, the same",
       kEstimateOnly,
       Answer(noted),
       false,
       PhotoStatus::kOk,
       told,
       {},
       "profile not used: damaged"},
      {"stopped once the new output was in place",
       kBalance,
       Interrupted(saving),
       true,
       PhotoStatus::kOk,
       {},
       known,
       ""},
      {"stopped before the output was in place",
       kBalance,
       Interrupted(saving),
       false,
       PhotoStatus::kCancelled,
       {},
       {},
       ""},
      {"stopped before saving",
       kBalanceGiven,
       Interrupted({}),
       true,
       PhotoStatus::kCancelled,
       known,
       {},
       ""},
      {"stopped, the worker answered a failure",
       kBalance,
       stoppedAnswer,
       false,
       PhotoStatus::kCancelled,
       {},
       {},
       ""},
      {"killed",
       kBalance,
       Ended(9, -1, ""),
       false,
       PhotoStatus::kFailed,
       {},
       {},
       "ended by signal 9 (Killed)"},
      {"kivhost's own words",
       kEstimate,
       Ended(0, 1, "warning\nkivhost: cannot load '/home/u/in/a/x.jpg'\nkivhost: later\n"),
       false,
       PhotoStatus::kFailed,
       known,
       {},
       "cannot load 'in/a/x.jpg'"},
      {"an exit status alone",
       kEstimate,
       Ended(0, 1, "no words of kivhost's"),
       false,
       PhotoStatus::kFailed,
       known,
       {},
       "kivhost ended with status 1"},
      {"an answer that cannot be read",
       kBalanceGiven,
       broken,
       false,
       PhotoStatus::kFailed,
       known,
       {},
       "the worker's answer cannot be read: a line without '='"},
      {"a worker that did not start",
       kBalanceGiven,
       unstarted,
       false,
       PhotoStatus::kFailed,
       known,
       {},
       "cannot run '/bin/kivhost': Permission denied"},
      {"an applied correction out of form is none",
       kBalance,
       Answer({{"status", "ok"}, {"correction", "1,x,1"}}),
       false,
       PhotoStatus::kFailed,
       {},
       {},
       "the worker gave no reason"},
  };
  for (const Case& c : cases) {
    JobRecord record;
    record.m_estimating = c.m_pass == kEstimate || c.m_pass == kEstimateOnly;
    record.m_estimateOnly = c.m_pass == kEstimateOnly;
    record.m_correctionGiven = c.m_pass == kBalanceGiven;
    // With a given correction this estimate stands even against a told one: 1.2,1,0.8 told still
    // yields 1.1,1,0.9. A plain balance pass that is told none yields none.
    record.m_estimate = known;
    record.m_outcome = c.m_outcome;
    // A replaced output makes an interrupted job kOk only together with the saving fields, which
    // supply the applied correction; without them the row expects kCancelled.
    record.m_outputReplaced = c.m_outputReplaced;
    const Verdict verdict = Judge(Named(), record);
    EXPECT_EQ(verdict.m_status, c.m_status) << c.m_what;
    EXPECT_EQ(verdict.m_estimate, c.m_estimate) << c.m_what;
    EXPECT_EQ(verdict.m_applied, c.m_applied) << c.m_what;
    EXPECT_EQ(verdict.m_message, c.m_message) << c.m_what;
  }
}

// A confidence told in a result or while saving is kept; none told keeps
// the one known.
TEST(PhotoJudge, ConfidenceIsTheLastTold) {
  JobRecord record;
  record.m_confidence = 0.9;
  record.m_outcome = Answer({{"status", "failed"}, {"message", "x"}});
  EXPECT_EQ(Judge(Named(), record).m_confidence, 0.9);
  // The failed answer stays in place, so this also shows that a confidence told while saving
  // counts when the result has none.
  record.m_outcome.m_saving = {{"status", "saving"}, {"confidence", "0.5"}};
  EXPECT_EQ(Judge(Named(), record).m_confidence, 0.5);
  // Now both tell one, and the result's 0.25 wins over the 0.5 from saving. Both values are exact
  // in binary, so comparing for equality is sound.
  record.m_outcome.m_result["confidence"] = "0.25";
  EXPECT_EQ(Judge(Named(), record).m_confidence, 0.25);
}

}  // namespace
}  // namespace kiv
