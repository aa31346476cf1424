// One run of kivbalance over its photos: the estimate pass where one is
// needed, the series offsets, the balance pass; and what each photo came to.
#ifndef KIV_KIVBALANCE_BALANCERUN_H
#define KIV_KIVBALANCE_BALANCERUN_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <kiv/Options.h>
#include <kiv/Photos.h>
#include <kiv/Report.h>
#include <kiv/WorkerRecord.h>

namespace kiv {

struct Worker {
  std::string m_host;    // the kivhost to run
  std::string m_script;  // the worker script
  unsigned int m_jobs = 1;
  std::vector<std::string> m_environment;  // NAME=VALUE entries the workers get
};

class BalanceRun {
 public:
  BalanceRun(const BalanceOptions& options, const std::vector<Photo>& photos, const Worker& worker);

  // The workers write each photo's thumbnails into `folder` (absolute).
  void MakeThumbnails(const std::string& folder) { m_thumbnailFolder = folder; }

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
    std::string m_status;  // empty until the photo is started or decided
    std::string m_message;
    std::string m_output;
    std::optional<Correction> m_estimate;
    std::optional<Correction> m_correction;  // what the balance pass gives the worker
    std::optional<Correction> m_applied;     // what the worker applied (strength and all)
    std::optional<double> m_confidence;
    double m_seconds = 0;
    bool m_outputExisted = false;
    ino_t m_outputInode = 0;
    std::int64_t m_outputTime = 0;
  };
  bool RunPass(bool estimate, std::string* error);
  void ComputeSeries();
  RecordFields Job(std::size_t i, bool estimate) const;
  void Finish(std::size_t i, const char* status, const std::string& message);

  const BalanceOptions& m_options;
  const std::vector<Photo>& m_photos;
  Worker m_worker;
  std::string m_method;
  bool m_haveReportEstimates = false;
  std::map<std::string, std::optional<Correction>> m_reportEstimates;
  std::vector<State> m_states;
  std::string m_thumbnailFolder;
  bool m_interrupted = false;
};

}  // namespace kiv

#endif
