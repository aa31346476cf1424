// One run of kivbalance over its photos: the estimate pass where one is
// needed, the series corrections, the balance pass; and what each photo
// came to. Each pass is planned (BalancePlan.h), run by the workers given
// (Workers.h), and each photo's job judged (PhotoJudge.h) as it ends.
#ifndef KIV_KIVBALANCE_BALANCERUN_H
#define KIV_KIVBALANCE_BALANCERUN_H

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <kiv/BalancePlan.h>
#include <kiv/Decisions.h>
#include <kiv/Options.h>
#include <kiv/PhotoJudge.h>
#include <kiv/Photos.h>
#include <kiv/Progress.h>
#include <kiv/Report.h>
#include <kiv/Workers.h>

namespace kiv {

class BalanceRun {
 public:
  BalanceRun(const BalanceOptions& options, const std::vector<Photo>& photos, Workers* workers);

  // `noted` gets each photo's row as the photo is decided.
  void OnDecided(std::function<void(const ReportRow&)> noted) { m_noted = std::move(noted); }

  // The workers write each photo's thumbnails into `folder` (absolute).
  void MakeThumbnails(const std::string& folder) { m_thumbnailFolder = folder; }

  // Takes the estimates of the report of --offsets-from; false with a
  // message when it cannot be read, or, *misused true, when the options do
  // not go with its method (a usage error).
  bool ReadEstimates(std::string* error, bool* misused);

  // Takes the decisions of the file of --decisions (Decisions.h); false
  // with a message when it cannot be read, or asks a strength or a neutral
  // of the offsets method.
  bool ReadDecisions(std::string* error);

  // Decisions by relative path: the photos they name are done again with
  // them (whatever --skip-existing says); the others as without.
  void UseDecisions(const std::map<std::string, Decision>& decisions) { m_decisions = decisions; }

  // Estimates taken from an earlier report, by relative path.
  // `method` made them (empty: the run's own).
  void UseEstimates(const std::map<std::string, std::optional<Correction>>& estimates,
                    const std::string& method);

  // Runs the passes; false with a message when the workers could not be
  // set up (or cleaned up). Interrupted() tells whether Ctrl-C stopped it.
  bool Run(std::string* error);

  bool Interrupted() const { return m_interrupted; }
  bool AnyFailed() const;

  // One row per photo that was started or decided, in photo order.
  std::vector<ReportRow> Rows() const;

 private:
  struct State {
    std::optional<PhotoStatus> m_status;  // none until the photo is started or decided
    std::string m_message;
    std::string m_output;
    std::optional<Correction> m_estimate;
    std::optional<Correction> m_correction;  // what the balance pass gives the worker
    std::optional<Correction> m_applied;     // what the worker applied (strength and all)
    std::optional<double> m_confidence;
    double m_seconds = 0;
    const Decision* m_decision = nullptr;  // what the review decided, if it did
    std::optional<Correction> m_picked;    // measured at the neutral it picked
  };
  // A square to measure (Measure): the reference, or a photo's neutral.
  struct Measure {
    Photo m_file;                         // the file, named as Judge names a photo
    std::optional<NeutralPoint> m_point;  // none: the file's own estimate
    std::size_t m_photo;                  // the photo whose neutral it is, or npos
  };
  void TakeReportEstimates();
  bool WorkerPass(const char* what, std::size_t total, std::size_t count,
                  const Workers::Prepare& prepare, const Workers::Done& done, std::string* error);
  bool MeasureNeutrals(std::string* error);
  bool MeasureJob(const Measure& measure, RecordFields* job) const;
  void Measured(const Measure& measure, const WorkerOutcome& outcome, std::string* failure);
  void ApplySeriesNeutrals();
  void Rejected(std::size_t i, Verdict* verdict) const;
  bool RunPass(bool estimating, std::string* error);
  bool Start(std::size_t i, bool estimating, const PhotoPlan& plan, RecordFields* job);
  void Done(std::size_t i, bool estimating, const PhotoPlan& plan, const WorkerOutcome& outcome);
  void ComputeSeries();
  RecordFields Job(std::size_t i, bool estimating) const;
  void Settle(std::size_t i, PhotoStatus status, const std::string& message);
  ReportRow Row(std::size_t i) const;

  const BalanceOptions& m_options;
  const std::vector<Photo>& m_photos;
  Workers* m_workers;
  std::string m_method;
  bool m_haveReportEstimates = false;
  std::map<std::string, std::optional<Correction>> m_reportEstimates;
  std::map<std::string, std::string> m_reportReasons;  // why a photo has no estimate there
  std::map<std::string, Decision> m_decisions;
  std::optional<Correction> m_reference;  // the gains measured on --reference
  std::vector<Measure> m_measures;
  std::vector<State> m_states;
  std::string m_thumbnailFolder;
  Progress m_progress;
  std::function<void(const ReportRow&)> m_noted;
  bool m_interrupted = false;
};

}  // namespace kiv

#endif
