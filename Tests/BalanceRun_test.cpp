/*
 * Runs BalanceRun over temporary folders with workers that answer in the same thread, then checks
 * the jobs it sent, the rows it reports and the files it leaves. A test builds its photos with
 * PhotoIn, gives FakeWorkers a lambda that picks an answer from the job's fields, calls Run once
 * and then reads m_jobs and Rows. The order of m_jobs is the order of the run's passes, so it
 * shows what was planned from earlier answers. For a balance job the lambda also writes the output
 * file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "TestFiles.h"
#include <kiv/BalanceRun.h>
#include <kiv/ContactSheet.h>
#include <kiv/Decisions.h>

namespace kiv {
namespace {

using kivtest::Write;

// Workers that answer each job at once, in order, by a function: a pass
// of the run without kivhost or Lua.
class FakeWorkers : public Workers {
 public:
  explicit FakeWorkers(std::function<WorkerOutcome(const RecordFields&)> answer)
      : m_answer(std::move(answer)) {}
  bool Open(std::string*) override {
    ++m_opened;
    return true;
  }
  bool Close(std::string*) override { return true; }
  // Because done is called before the next prepare, answers come back strictly in index order.
  // Nothing here runs in parallel, so m_jobs needs no lock and the tests may rely on its order.
  bool Run(std::size_t count, const Prepare& prepare, const Done& done,
           const std::function<void()>& tick, std::string*) override {
    for (std::size_t i = 0; i < count; ++i) {
      RecordFields job;
      // False from prepare means no job for this index in this pass: it is not recorded and done
      // is not called, so the run has to settle that photo's row itself.
      if (!prepare(i, &job)) continue;
      m_jobs.push_back(job);
      done(i, m_answer(job));
      tick();
    }
    return true;
  }

  // Jobs of all passes, never cleared between them: the front is the first job of the first pass,
  // the back the last of the last.
  std::vector<RecordFields> m_jobs;
  int m_opened = 0;

 private:
  // The tests' lambdas capture the photos by reference, so the photos must outlive the workers.
  std::function<WorkerOutcome(const RecordFields&)> m_answer;
};

// The second assignment to the input paths replaces the bare name, which stays in m_relative
// alone. No file or folder is made here: c/d.png gets the output out/c/d.png, and the test decides
// whether that path can exist.
Photo PhotoIn(const kivtest::Directory& folder, const std::string& name) {
  Photo photo;
  photo.m_relative = photo.m_input = photo.m_inputPath = name;
  photo.m_inputPath = photo.m_input = folder / name;
  photo.m_output = photo.m_outputPath = folder / ("out/" + name);
  return photo;
}

// A series over four photos: one cannot be estimated, one's output is
// there already (skipped, but its estimate is in the mean), one's output
// folder cannot be made. Only the last gets a balance job; the old
// thumbnails go for the photos redone and stay for the one skipped.
TEST(BalanceRun, SeriesPassesPlannedAndJudged) {
  kivtest::Directory folder;
  std::vector<Photo> photos;
  for (const char* name : {"a.png", "b.png", "c/d.png", "e.png"}) {
    photos.push_back(PhotoIn(folder, name));
  }
  ASSERT_EQ(mkdir((folder / "out").c_str(), 0777), 0);
  Write(photos[1].m_outputPath, "earlier");
  // An existing plain file stops the folder from being made whatever rights the test runs with,
  // which read-only permissions would not do for root.
  Write(folder / "out/c", "a file where the folder goes");
  const std::string thumbnails = folder / "sheet_files";
  ASSERT_EQ(mkdir(thumbnails.c_str(), 0777), 0);
  // Each photo starts with an old thumbnail, so a missing one at the end was removed by the run.
  for (const Photo& photo : photos) {
    Write(ThumbnailPrefix(thumbnails, photo.m_relative) + "-before.jpg", "old");
  }

  FakeWorkers workers([&](const RecordFields& job) {
    WorkerOutcome outcome;
    outcome.m_answered = true;
    outcome.m_seconds = 0.5;
    const std::string& input = job.at("input");
    // This comes before the look at the task, so a.png would fail in any pass; it is sent just the
    // estimate.
    if (input == photos[0].m_inputPath) {
      outcome.m_result = {{"status", "failed"}, {"message", "cannot read '" + input + "'"}};
    } else if (job.at("task") == "estimate") {
      const std::string red = input == photos[1].m_inputPath ? "2.0000" : "0.5000";
      outcome.m_result = {{"status", "ok"}, {"estimate", red + ",1.0000,1.0000"}};
    } else {
      Write(job.at("output"), "balanced");
      // The correction is echoed as text, so the row's applied value is what went through the job,
      // not a number worked out here.
      outcome.m_result = {{"status", "ok"}, {"correction", job.at("correction")}};
    }
    return outcome;
  });
  BalanceOptions options;
  options.m_series = true;
  options.m_skipExisting = true;
  options.m_quiet = true;
  BalanceRun run(options, photos, &workers);
  run.MakeThumbnails(thumbnails);
  std::string error;
  ASSERT_TRUE(run.Run(&error)) << error;
  // Two passes, each opening the workers once: the estimates, then the balancing.
  EXPECT_EQ(workers.m_opened, 2);

  // The geometric mean of 2, 0.5 and 0.5 (the failed photo left out).
  const Correction mean = {true, {0.7937, 1, 1}};
  // Four estimates, b.png's and c/d.png's among them, and one balance job. The mean for red is the
  // cube root of 2 * 0.5 * 0.5 = 0.5, which is 0.7937.
  ASSERT_EQ(workers.m_jobs.size(), 5u);
  const RecordFields& balance = workers.m_jobs.back();
  EXPECT_EQ(balance.at("task"), "balance");
  EXPECT_EQ(balance.at("input"), photos[3].m_inputPath);
  EXPECT_EQ(balance.at("correction"), CorrectionText(mean));
  EXPECT_EQ(balance.at("thumbnails"), ThumbnailPrefix(thumbnails, "e.png"));

  const std::vector<ReportRow> rows = run.Rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].m_status, PhotoStatus::kFailed);
  EXPECT_EQ(rows[0].m_message, "cannot read '" + photos[0].m_input + "'");
  EXPECT_EQ(rows[1].m_status, PhotoStatus::kSkipped);
  EXPECT_EQ(rows[1].m_estimate, (Correction{true, {2, 1, 1}}));
  EXPECT_EQ(rows[2].m_status, PhotoStatus::kFailed);
  EXPECT_NE(rows[2].m_message.find("cannot make"), std::string::npos) << rows[2].m_message;
  EXPECT_EQ(rows[3].m_status, PhotoStatus::kOk);
  EXPECT_EQ(rows[3].m_output, photos[3].m_output);
  // Exact equality holds because the value came back from text of four decimals: 0.7937, not
  // 0.793700526.
  EXPECT_EQ(rows[3].m_applied, mean);
  // 0.5 for the estimate and 0.5 for the balance job; both are exact in binary, so no tolerance is
  // needed.
  EXPECT_EQ(rows[3].m_seconds, 1.0);
  EXPECT_TRUE(run.AnyFailed());
  EXPECT_FALSE(run.Interrupted());

  const auto before = [&](std::size_t i) {
    return access((ThumbnailPrefix(thumbnails, photos[i].m_relative) + "-before.jpg").c_str(),
                  F_OK) == 0;
  };
  EXPECT_TRUE(before(1));
  // c/d.png failed before any balance job, so nothing replaced its old thumbnail.
  EXPECT_TRUE(before(2));
  EXPECT_FALSE(before(3));
}

// The review's decisions in a series: the neutrals are measured first,
// each the grey card of the photos from it on; a rejected photo is saved
// with nothing applied and ends as its input's bytes; a strength replaces
// the run's; --skip-existing leaves the photos not decided.
TEST(BalanceRun, DecisionsInASeries) {
  kivtest::Directory folder;
  std::vector<Photo> photos;
  for (const char* name : {"f1.png", "f2.png", "f3.png", "f10.png", "f11.png"}) {
    photos.push_back(PhotoIn(folder, name));
    Write(photos.back().m_inputPath, std::string("input of ") + name);
  }
  ASSERT_EQ(mkdir((folder / "out").c_str(), 0777), 0);
  Write(photos[4].m_outputPath, "earlier");
  FakeWorkers workers([&](const RecordFields& job) {
    WorkerOutcome outcome;
    outcome.m_answered = true;
    const std::string& task = job.at("task");
    if (task == "measure") {
      const bool first = job.at("input") == photos[1].m_inputPath;
      outcome.m_result = {{"status", "ok"},
                          {"estimate", first ? "2.0000,1.0000,0.5000" : "0.5000,1.0000,2.0000"}};
    } else if (task == "estimate") {
      // Estimates are neutral, so any other correction in a balance job must come from a measured
      // neutral.
      outcome.m_result = {{"status", "ok"}, {"estimate", "1.0000,1.0000,1.0000"}};
    } else {
      Write(job.at("output"), "balanced");
      outcome.m_result = {{"status", "ok"}, {"correction", job.at("correction")}};
    }
    return outcome;
  });
  BalanceOptions options;
  options.m_series = true;
  options.m_skipExisting = true;
  options.m_strength = 0.5;
  options.m_quiet = true;
  BalanceRun run(options, photos, &workers);
  Decision reject, strong, picked, later;
  reject.m_reject = true;
  strong.m_strength = 1.5;
  picked.m_neutral = NeutralPoint{4, 5, 2};
  later.m_neutral = NeutralPoint{1, 1, std::nullopt};
  // Decisions are matched by m_relative and given before Run. f11.png has none, which leaves it to
  // m_skipExisting.
  run.UseDecisions(
      {{"f1.png", reject}, {"f2.png", picked}, {"f3.png", strong}, {"f10.png", later}});
  std::string error;
  ASSERT_TRUE(run.Run(&error)) << error;

  std::vector<RecordFields> measures, balances;
  for (const RecordFields& job : workers.m_jobs) {
    if (job.at("task") == "measure") measures.push_back(job);
    if (job.at("task") == "balance") balances.push_back(job);
  }
  ASSERT_EQ(measures.size(), 2u);
  // The neutrals follow the order of the photos: f2.png's is first, though as plain text f10.png
  // sorts before f2.png.
  EXPECT_EQ(workers.m_jobs.front(), measures[0]);
  EXPECT_EQ(measures[0].at("x") + "," + measures[0].at("y") + "," + measures[0].at("r"), "4,5,2");
  // The third value of later's point is unset, and the job then has no such field rather than a
  // default.
  EXPECT_EQ(measures[1].count("r"), 0u);
  ASSERT_EQ(balances.size(), 4u);
  // The rejected f1.png still gets a job, with offsets of zero and no strength, so it has a row
  // and an output like the others.
  EXPECT_EQ(balances[0].at("method"), "offsets");
  EXPECT_EQ(balances[0].at("correction"), "0,0,0");
  EXPECT_EQ(balances[0].count("strength"), 0u);
  EXPECT_EQ(balances[1].at("correction"), "2.0000,1.0000,0.5000");
  EXPECT_EQ(balances[1].count("strength"), 0u);
  // f3.png has no neutral of its own and takes f2.png's; f10.png below starts a new stretch with
  // its own.
  EXPECT_EQ(balances[2].at("correction"), "2.0000,1.0000,0.5000");
  EXPECT_EQ(std::stod(balances[2].at("strength")), 1.5);
  EXPECT_EQ(balances[3].at("correction"), "0.5000,1.0000,2.0000");

  const std::vector<ReportRow> rows = run.Rows();
  ASSERT_EQ(rows.size(), 5u);
  // The worker wrote "balanced" to this path, so the input's bytes must have been put there after
  // its answer.
  EXPECT_EQ(kivtest::Read(photos[0].m_outputPath), "input of f1.png");
  EXPECT_EQ(rows[0].m_status, PhotoStatus::kOk);
  EXPECT_EQ(rows[0].m_applied, std::nullopt);
  EXPECT_EQ(rows[0].m_message, "rejected: the input unchanged");
  EXPECT_EQ(rows[4].m_status, PhotoStatus::kSkipped);
  EXPECT_EQ(kivtest::Read(photos[4].m_outputPath), "earlier");
}

}  // namespace
}  // namespace kiv
