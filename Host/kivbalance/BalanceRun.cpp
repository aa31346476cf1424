/*
 * Takes a list of photos through up to three worker passes (measuring neutrals, estimating,
 * balancing) and keeps one state for each photo, from which the report rows are made. Estimates
 * and decisions are loaded before Run, which turns them into a correction for each photo. In a
 * pass, Start settles a photo or fills its job, and Done has the outcome judged and stores it. A
 * photo with a status is settled, and later passes leave it alone. An interrupt ends a pass
 * without an error, so callers must look at m_interrupted as well as at the result.
 */
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <kiv/BalanceRun.h>
#include <kiv/ContactSheet.h>
#include <kiv/Interrupts.h>
#include <kiv/Messages.h>
#include <kiv/NaturalOrder.h>
#include <kiv/PhotoJudge.h>
#include <kiv/RunLines.h>
#include <kiv/SeriesCorrections.h>
#include <kiv/TextFile.h>

namespace kiv {

// m_states is sized here, one entry for each photo at the same index. m_method starts as the
// option's and may be replaced by the method of a report.
BalanceRun::BalanceRun(const BalanceOptions& options, const std::vector<Photo>& photos,
                       Workers* workers)
    : m_options(options),
      m_photos(photos),
      m_workers(workers),
      m_method(options.m_method),
      m_states(photos.size()),
      m_progress(options.m_quiet) {}

// An empty method keeps the present one. The flag is separate from the map because a report
// without photos still counts as given: every photo then fails as not in the report.
void BalanceRun::UseEstimates(const std::map<std::string, std::optional<Correction>>& estimates,
                              const std::string& method) {
  m_haveReportEstimates = true;
  m_reportEstimates = estimates;
  if (!method.empty()) m_method = method;
}

// *misused tells options that contradict the report from a report that cannot be read. The
// estimates are taken over after both checks pass. A report that names no method passes both.
bool BalanceRun::ReadEstimates(std::string* error, bool* misused) {
  std::map<std::string, std::optional<Correction>> estimates;
  std::string method;
  const std::string& path = m_options.m_offsetsFrom;
  *misused = false;
  if (!ReadReportEstimates(path, &estimates, &method, error, &m_reportReasons)) return false;
  // The estimates are applied by the method that made them.
  if (m_options.m_methodGiven && !method.empty() && method != m_options.m_method) {
    *error =
        "the estimates of " + Quoted(path) + " are by " + method + ", not " + m_options.m_method;
    *misused = true;
    return false;
  }
  if (m_options.m_strength && !method.empty() && !IsGainMethod(method)) {
    *error = "the estimates of " + Quoted(path) + " are offsets: --strength is for gains";
    *misused = true;
    return false;
  }
  UseEstimates(estimates, method);
  return true;
}

// Checks the decisions against m_method, which ReadEstimates may change, so a report has to be
// read first.
bool BalanceRun::ReadDecisions(std::string* error) {
  std::map<std::string, Decision> decisions;
  // The qualifier is needed: inside the class the plain name finds this member, not the free
  // function.
  if (!kiv::ReadDecisions(m_options.m_decisions, &decisions, error)) return false;
  for (const auto& entry : decisions) {
    // Strength 1 with no neutral asks for nothing that belongs to gains, so a decision that merely
    // rejects a photo passes under any method.
    if (!IsGainMethod(m_method) && (entry.second.m_strength != 1 || entry.second.m_neutral)) {
      *error = "the decisions of " + Quoted(m_options.m_decisions) + " give " +
               Quoted(entry.first) + " a strength or a neutral, which are for gain methods, not " +
               m_method;
      return false;
    }
  }
  UseDecisions(decisions);
  return true;
}

bool BalanceRun::AnyFailed() const {
  for (const State& state : m_states) {
    if (state.m_status == PhotoStatus::kFailed) return true;
  }
  return false;
}

// Row reads the state, so status and message are stored first, and a caller must have stored the
// estimate, correction applied, output and seconds before it calls this.
void BalanceRun::Settle(std::size_t i, PhotoStatus status, const std::string& message) {
  m_states[i].m_status = status;
  m_states[i].m_message = message;
  // Noted before it is shown: a photo whose line was printed is in the
  // journal even if the run is killed at once.
  const ReportRow row = Row(i);
  if (m_noted) m_noted(row);
  m_progress.Photo(status, PhotoLine(m_photos[i], row, m_options.m_verbose));
}

// Builds the fields sent to a worker for one photo. An estimate job carries just the task, input
// and method, with thumbnails when no balance pass will follow.
RecordFields BalanceRun::Job(std::size_t i, bool estimating) const {
  RecordFields job = {{"task", estimating ? "estimate" : "balance"},
                      {"input", m_photos[i].m_inputPath},
                      {"method", m_method}};
  if (!estimating) {
    job["output"] = m_photos[i].m_outputPath;
    const Decision* decision = m_states[i].m_decision;
    if (decision != nullptr && decision->m_reject) {
      // The worker decodes and saves the photo as it is (and makes its
      // thumbnails); Rejected then puts the input's own bytes in place.
      job["method"] = kOffsetsMethod;
      job["correction"] = "0,0,0";
    } else if (m_states[i].m_correction) {
      job["correction"] = CorrectionText(*m_states[i].m_correction);
    }
    // A decided photo takes its decision's strength, not the run's.
    const std::optional<double> strength = decision == nullptr ? m_options.m_strength
                                           : decision->m_strength != 1 && !decision->m_reject
                                               ? std::optional<double>(decision->m_strength)
                                               : std::nullopt;
    // With a run strength of 0.5, a photo without a decision sends 0.500000 and one decided at 0.8
    // sends 0.800000; one decided at 1, or rejected, sends no strength at all.
    if (strength) job["strength"] = std::to_string(*strength);
    if (m_options.m_quality > 0) job["quality"] = std::to_string(m_options.m_quality);
    if (!m_options.m_subsampling.empty()) job["subsampling"] = m_options.m_subsampling;
    job["metadata"] = m_options.m_noMetadata ? "no" : "yes";
  }
  // Thumbnails come from the pass that holds the picture last: the balance
  // pass, or the estimate pass of --estimate-only.
  if (!m_thumbnailFolder.empty() && estimating == m_options.m_estimateOnly) {
    job["thumbnails"] = ThumbnailPrefix(m_thumbnailFolder, m_photos[i].m_relative);
    job["thumbnail-size"] = std::to_string(m_options.m_sheetSize);
  }
  return job;
}

// Returns false when photo i needs no worker. The status is looked at first because PlanPass
// leaves the plan of a settled photo blank, which would otherwise read as leave to start it again.
bool BalanceRun::Start(std::size_t i, bool estimating, const PhotoPlan& plan, RecordFields* job) {
  if (m_states[i].m_status) return false;
  if (plan.m_skip) {
    Settle(i, PhotoStatus::kSkipped, "");
    return false;
  }
  if (!plan.m_failure.empty()) {
    Settle(i, PhotoStatus::kFailed, plan.m_failure);
    return false;
  }
  *job = Job(i, estimating);
  return true;
}

// Hands Judge what is known from earlier passes with the new outcome, then stores the verdict. The
// state is filled before Settle, which copies it into the journal row.
void BalanceRun::Done(std::size_t i, bool estimating, const PhotoPlan& plan,
                      const WorkerOutcome& outcome) {
  State& state = m_states[i];
  JobRecord record;
  record.m_estimating = estimating;
  record.m_estimateOnly = m_options.m_estimateOnly;
  const bool rejected = state.m_decision != nullptr && state.m_decision->m_reject && !estimating;
  // A rejected photo was sent as offsets of zero whatever the run's method, so its result must not
  // be judged as gains.
  record.m_gains = IsGainMethod(m_method) && !rejected;
  record.m_correctionGiven = state.m_correction.has_value();
  record.m_estimate = state.m_estimate;
  record.m_confidence = state.m_confidence;
  record.m_outcome = outcome;
  record.m_outputReplaced = !estimating && OutputReplaced(plan, m_photos[i].m_outputPath);
  Verdict verdict = Judge(m_photos[i], record);
  // This may turn the verdict into a failure, so it comes before the status is acted on.
  if (rejected && verdict.m_status == PhotoStatus::kOk) Rejected(i, &verdict);
  // Added, not assigned: a photo that is estimated and then balanced reports the time of both
  // passes.
  state.m_seconds += outcome.m_seconds;
  state.m_estimate = verdict.m_estimate;
  state.m_confidence = verdict.m_confidence;
  state.m_applied = verdict.m_applied;
  // Without a status the photo stays open, for instance for the balance pass that follows its
  // estimate.
  if (!verdict.m_status) return;
  if (verdict.m_status == PhotoStatus::kOk && !estimating) state.m_output = m_photos[i].m_output;
  Settle(i, *verdict.m_status, verdict.m_message);
}

// The output of a rejected photo is the input's bytes when it keeps the
// input's kind; saved as another kind, it is the photo decoded and saved
// with nothing applied.
void BalanceRun::Rejected(std::size_t i, Verdict* verdict) const {
  const Photo& photo = m_photos[i];
  verdict->m_applied.reset();
  verdict->m_message = "rejected: the input unchanged";
  const auto suffix = [](const std::string& path) {
    const std::size_t dot = path.rfind('.');
    std::string text = dot == std::string::npos ? "" : path.substr(dot);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  // Compared in lower case: ".JPG" and ".jpg" are one kind, but ".jpg" and ".jpeg" count as two.
  // For different suffixes the file the worker saved stays as the output.
  if (suffix(photo.m_inputPath) != suffix(photo.m_outputPath)) return;
  std::ifstream input(photo.m_inputPath, std::ios::binary);
  std::ostringstream bytes;
  bytes << input.rdbuf();
  std::string error;
  // When reading fails the write is not tried and `error` stays empty, which is how the message
  // below tells a read failure from a write failure.
  if (!input || !WriteFileAtomically(photo.m_outputPath, bytes.str(), &error)) {
    verdict->m_status = PhotoStatus::kFailed;
    verdict->m_message =
        error.empty() ? Cannot("read", photo.m_input, std::strerror(errno)) : error;
  }
}

// Runs one pass from opening the workers to closing them. `total` is the number shown as progress
// and `count` the number of indices offered: with 10 photos of which 3 are settled, RunPass gives
// 7 and 10.
bool BalanceRun::WorkerPass(const char* what, std::size_t total, std::size_t count,
                            const Workers::Prepare& prepare, const Workers::Done& done,
                            std::string* error) {
  m_progress.Begin(what, total);
  const bool ran =
      m_workers->Open(error) && m_workers->Run(
                                    count, prepare, done, [&] { m_progress.Tick(); }, error);
  if (InterruptCount() > 0) m_interrupted = true;
  m_progress.End();
  std::string closing;
  // Close stands first in the condition so that it is called even after a failed run. Its message
  // is used when the run itself succeeded; otherwise the earlier error is kept.
  if (!m_workers->Close(&closing) && ran) {
    *error = closing;
    return false;
  }
  return ran;
}

// Plans the whole pass before any worker starts. The callbacks refer to `plans` by index, so it
// has to keep one entry for each photo, settled or not.
bool BalanceRun::RunPass(bool estimating, std::string* error) {
  std::vector<bool> wanted(m_photos.size()), redo(m_photos.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < m_photos.size(); ++i) {
    wanted[i] = !m_states[i].m_status;
    // A photo with a decision is made again even where existing outputs are skipped, since the
    // decision may change its result.
    redo[i] = m_states[i].m_decision != nullptr;
    total += wanted[i] ? 1 : 0;
  }
  // PlanPass deletes old thumbnails in the folder it is given, so it gets the folder just for the
  // pass that makes new ones.
  const bool thumbnails = estimating == m_options.m_estimateOnly;
  const std::vector<PhotoPlan> plans = PlanPass(m_options, m_photos, wanted, redo, estimating,
                                                thumbnails ? m_thumbnailFolder : std::string());
  return WorkerPass(
      estimating ? "estimating" : "balancing", total, m_photos.size(),
      [&](std::size_t i, RecordFields* job) { return Start(i, estimating, plans[i], job); },
      [&](std::size_t i, const WorkerOutcome& outcome) { Done(i, estimating, plans[i], outcome); },
      error);
}

void BalanceRun::ComputeSeries() {
  // The sequence is the report's photos when the estimates come from one
  // (a shard then sees the whole series), else this run's photos.
  std::vector<std::string> names;
  std::vector<std::optional<Correction>> estimates;
  if (m_haveReportEstimates) {
    for (const auto& entry : m_reportEstimates) names.push_back(entry.first);
    // The map yields names in byte order, with "10.jpg" before "9.jpg"; the window needs
    // neighbours in the order of the series.
    std::sort(names.begin(), names.end(), NaturalLess);
    for (const std::string& name : names) estimates.push_back(m_reportEstimates.at(name));
  } else {
    // A photo without an estimate still takes its place, as an empty entry, so the names and
    // estimates stay aligned.
    for (std::size_t i = 0; i < m_photos.size(); ++i) {
      names.push_back(m_photos[i].m_relative);
      estimates.push_back(m_states[i].m_estimate);
    }
  }
  const std::vector<std::optional<Correction>> series =
      SeriesCorrections(estimates, m_options.m_window);
  std::map<std::string, std::size_t> position;
  for (std::size_t k = 0; k < names.size(); ++k) position[names[k]] = k;
  for (std::size_t i = 0; i < m_photos.size(); ++i) {
    State& state = m_states[i];
    // Also guards the lookup below: a photo absent from the report has been settled as failed, so
    // position[] cannot add it with index 0 and hand it the first photo's correction.
    if (state.m_status || !state.m_estimate) continue;
    state.m_correction = series[position[m_photos[i].m_relative]];
  }
}

// Each photo takes its estimate from the report; one the report has none
// for fails, for the reason the report gives where it gives one.
void BalanceRun::TakeReportEstimates() {
  for (std::size_t i = 0; i < m_photos.size(); ++i) {
    const auto found = m_reportEstimates.find(m_photos[i].m_relative);
    if (found == m_reportEstimates.end()) {
      Settle(i, PhotoStatus::kFailed, "not in the report");
    } else if (!found->second) {
      const auto reason = m_reportReasons.find(m_photos[i].m_relative);
      Settle(i, PhotoStatus::kFailed,
             reason != m_reportReasons.end() ? reason->second : "no estimate in the report");
    } else {
      m_states[i].m_estimate = found->second;
      // A starting value: a given correction, a picked neutral or the series may replace it later
      // in Run.
      m_states[i].m_correction = found->second;
    }
  }
}

// The reference's gains and the neutrals picked on photos, measured in a
// pass of their own before any photo is balanced. A reference that cannot
// be measured stops the run; a neutral that cannot fails its photo.
bool BalanceRun::MeasureNeutrals(std::string* error) {
  m_measures.clear();
  if (!m_options.m_reference.empty()) {
    Photo file;
    file.m_input = m_options.m_reference;
    file.m_inputPath = AbsolutePath(m_options.m_reference);
    // npos in place of a photo index marks the reference; Measured goes by it.
    m_measures.push_back({file, m_options.m_referencePoint, std::string::npos});
  }
  for (std::size_t i = 0; i < m_photos.size(); ++i) {
    const Decision* decision = m_states[i].m_decision;
    if (decision != nullptr && decision->m_neutral && !m_states[i].m_status) {
      m_measures.push_back({m_photos[i], decision->m_neutral, i});
    }
  }
  // With nothing to measure, no workers are opened.
  if (m_measures.empty()) return true;
  // Kept apart from *error because the pass itself can succeed while the reference in it could not
  // be measured.
  std::string failure;
  const bool ran = WorkerPass(
      "measuring", m_measures.size(), m_measures.size(),
      [&](std::size_t k, RecordFields* job) { return MeasureJob(m_measures[k], job); },
      [&](std::size_t k, const WorkerOutcome& outcome) {
        Measured(m_measures[k], outcome, &failure);
      },
      error);
  if (ran && !failure.empty()) *error = failure;
  return ran && failure.empty();
}

// A measure without a point, as a reference may be, is estimated from the picture as a whole task;
// with a point the worker gets x, y and, where given, the radius. Each measure is a job, so this
// does not refuse any.
bool BalanceRun::MeasureJob(const Measure& measure, RecordFields* job) const {
  *job = {{"task", measure.m_point ? "measure" : "estimate"},
          {"input", measure.m_file.m_inputPath},
          {"method", m_method}};
  if (measure.m_point) {
    job->emplace("x", std::to_string(measure.m_point->m_x));
    job->emplace("y", std::to_string(measure.m_point->m_y));
    if (measure.m_point->m_radius) job->emplace("r", std::to_string(*measure.m_point->m_radius));
  }
  return true;
}

// A measure is judged as an estimate-only job of its file.
void BalanceRun::Measured(const Measure& measure, const WorkerOutcome& outcome,
                          std::string* failure) {
  JobRecord record;
  record.m_estimating = record.m_estimateOnly = true;
  record.m_outcome = outcome;
  const Verdict verdict = Judge(measure.m_file, record);
  // Both are needed: a good status without an estimate gives nothing to apply.
  const bool measured = verdict.m_status == PhotoStatus::kOk && verdict.m_estimate;
  if (measure.m_photo == std::string::npos) {
    if (measured) m_reference = verdict.m_estimate;
    // An interrupted measure is no failure. The error stays empty, and Run ends through
    // m_interrupted instead.
    if (!measured && !outcome.m_interrupted) {
      *failure = Cannot("measure the reference", m_options.m_reference, verdict.m_message);
    }
  } else if (measured) {
    m_states[measure.m_photo].m_picked = verdict.m_estimate;
  } else if (!outcome.m_interrupted) {
    const NeutralPoint& point = *measure.m_point;
    Settle(measure.m_photo, PhotoStatus::kFailed,
           "the neutral at " + std::to_string(point.m_x) + "," + std::to_string(point.m_y) + ": " +
               verdict.m_message);
  }
}

// With a series, a photo's picked neutral is the grey card of the photos
// from it to the next that has one, in natural order.
void BalanceRun::ApplySeriesNeutrals() {
  std::optional<Correction> card;
  for (State& state : m_states) {
    // Taken before the status is looked at, so a photo that failed after its neutral was measured
    // still passes its card on.
    if (state.m_picked) card = state.m_picked;
    if (card && !state.m_status) state.m_correction = card;
  }
}

// Returns true for an interrupted run too. The states point into m_decisions, which therefore must
// not change once the photos are matched here.
bool BalanceRun::Run(std::string* error) {
  for (std::size_t i = 0; i < m_photos.size(); ++i) {
    const auto found = m_decisions.find(m_photos[i].m_relative);
    if (found != m_decisions.end()) m_states[i].m_decision = &found->second;
  }
  if (m_haveReportEstimates) TakeReportEstimates();
  if (!MeasureNeutrals(error)) return false;
  if (m_interrupted) return true;
  // A measured reference takes precedence over a correction given in the options.
  const std::optional<Correction>& given = m_reference ? m_reference : m_options.m_correction;
  for (State& state : m_states) {
    if (given) state.m_correction = given;
    // Outside a series a picked neutral overrides both the report and the given correction for its
    // photo. In a series it waits for ApplySeriesNeutrals, as it also covers the photos after it.
    if (state.m_picked && !m_options.m_series)
      state.m_estimate = state.m_correction = state.m_picked;
  }
  // A series needs all its estimates before the first photo is balanced; a report that supplies
  // them saves the pass.
  if (m_options.m_estimateOnly || (m_options.m_series && !m_haveReportEstimates)) {
    if (!RunPass(true, error)) return false;
    if (m_interrupted || m_options.m_estimateOnly) {
      for (State& state : m_states) {
        // Set directly, not through Settle, so these photos get no journal entry or printed line
        // here, though Rows includes them. Photos without an estimate stay open and are left out.
        if (state.m_estimate && !state.m_status) state.m_status = PhotoStatus::kCancelled;
      }
      return true;
    }
  }
  if (m_options.m_series) {
    ComputeSeries();
    // Must follow ComputeSeries, which would otherwise write the smoothed corrections over the
    // cards.
    ApplySeriesNeutrals();
  }
  return RunPass(false, error);
}

ReportRow BalanceRun::Row(std::size_t i) const {
  const State& state = m_states[i];
  ReportRow row;
  row.m_input = m_photos[i].m_relative;
  row.m_output = state.m_output;
  if (state.m_status) row.m_status = *state.m_status;
  row.m_method = m_method;
  row.m_estimate = state.m_estimate;
  // A failed, skipped or cancelled photo reports no applied correction, whatever its state holds.
  if (state.m_status == PhotoStatus::kOk && !m_options.m_estimateOnly) {
    row.m_applied = state.m_applied;
  }
  row.m_confidence = state.m_confidence;
  row.m_seconds = state.m_seconds;
  row.m_message = state.m_message;
  row.m_inputPath = m_photos[i].m_inputPath;
  row.m_outputPath = m_photos[i].m_outputPath;
  return row;
}

// Keeps the order of the photos and leaves out those without a status, so an interrupted run
// reports what was settled.
std::vector<ReportRow> BalanceRun::Rows() const {
  std::vector<ReportRow> rows;
  for (std::size_t i = 0; i < m_photos.size(); ++i) {
    if (m_states[i].m_status) rows.push_back(Row(i));
  }
  return rows;
}

}  // namespace kiv
