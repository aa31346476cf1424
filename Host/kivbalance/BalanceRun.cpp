/*
 * Runs a list of photos through a pool of worker processes and keeps one State per photo, at the
 * same index. Run first settles where the corrections come from: a report, the user's fixed one,
 * an estimate pass followed by ComputeSeries, or the worker itself. RunPass then hands out jobs
 * through its prepare step and takes the outcomes back through its done step. The status string
 * steers this: while it is empty the photo is still to do, and once Finish has set it a later pass
 * skips the photo. UseEstimates and MakeThumbnails must come before Run, and Rows after it.
 */
#include "BalanceRun.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "Interrupts.h"
#include "WorkerPool.h"
#include <kiv/ContactSheet.h>
#include <kiv/Progress.h>
#include <kiv/SeriesCorrections.h>
#include <kiv/TextFile.h>

namespace kiv {

namespace {

// The first line of `text` that starts with `label`, after it.
bool FindLine(const std::string& text, const std::string& label, std::string* rest) {
  // Walks line by line; a last line without a newline counts too. In "a\nkivhost: no X" the second
  // line starts at 2 and ends at 15, so with the 9 characters of "kivhost: " taken off, 4 remain:
  // "no X". The label must not contain a newline, or that subtraction could go below zero.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, label.size(), label) == 0) {
      *rest = text.substr(start + label.size(), end - start - label.size());
      return true;
    }
    start = end + 1;
  }
  return false;
}

// The reason of a failed job: the worker's own, else how the worker ended
// (in kivhost's words when it gave some).
std::string FailureMessage(const WorkerOutcome& outcome) {
  // Goes from the most specific reason to the vaguest, so the order matters: an exit status says
  // little once the worker or kivhost has explained itself.
  if (!outcome.m_startError.empty()) return outcome.m_startError;
  if (outcome.m_answered) {
    const auto message = outcome.m_result.find("message");
    return message != outcome.m_result.end() ? message->second : "the worker gave no reason";
  }
  if (!outcome.m_broken.empty()) return "the worker's answer cannot be read: " + outcome.m_broken;
  std::string host;
  if (FindLine(outcome.m_log, "kivhost: ", &host)) return host;
  if (outcome.m_signal != 0) {
    return std::string("ended by signal ") + std::to_string(outcome.m_signal) + " (" +
           strsignal(outcome.m_signal) + ")";
  }
  return "kivhost ended with status " + std::to_string(outcome.m_exitStatus);
}

// The worker saw absolute paths; the user named the photo otherwise.
std::string AsNamed(std::string message, const Photo& photo) {
  for (const auto& names : {std::make_pair(&photo.m_inputPath, &photo.m_input),
                            std::make_pair(&photo.m_outputPath, &photo.m_output)}) {
    // The search goes on behind the inserted name. A photo named by its absolute path is replaced
    // by itself, and searching again from the same place would never end.
    for (std::size_t at = message.find(*names.first); at != std::string::npos;
         at = message.find(*names.first, at + names.second->size())) {
      message.replace(at, names.first->size(), *names.second);
    }
  }
  return message;
}

}  // namespace

// The options and the photo list are held by reference, so both must outlive the run, and the list
// must keep its size because m_states is sized from it here. The worker description is copied.
BalanceRun::BalanceRun(const BalanceOptions& options, const std::vector<Photo>& photos,
                       const Worker& worker)
    : m_options(options),
      m_photos(photos),
      m_worker(worker),
      m_method(options.m_method),
      m_states(photos.size()) {}

void BalanceRun::UseEstimates(const std::map<std::string, std::optional<Correction>>& estimates,
                              const std::string& method) {
  // Set even when the map is empty: Run then fails each photo as not in the report instead of
  // estimating afresh.
  m_haveReportEstimates = true;
  m_reportEstimates = estimates;
  if (!method.empty()) m_method = method;
}

bool BalanceRun::AnyFailed() const {
  for (const State& state : m_states) {
    if (state.m_status == "failed") return true;
  }
  return false;
}

void BalanceRun::Finish(std::size_t i, const char* status, const std::string& message) {
  // A non-empty status takes the photo out of later passes, so call this only when its outcome is
  // final.
  m_states[i].m_status = status;
  m_states[i].m_message = message;
}

RecordFields BalanceRun::Job(std::size_t i, bool estimate) const {
  RecordFields job = {{"task", estimate ? "estimate" : "balance"},
                      {"input", m_photos[i].m_inputPath},
                      {"method", m_method}};
  // Optional fields are left out when unset, which leaves the choice to the worker. Without
  // "correction" the worker has to find its own, and done then reads the estimate back from its
  // answer.
  if (!estimate) {
    job["output"] = m_photos[i].m_outputPath;
    if (m_states[i].m_correction) job["correction"] = CorrectionText(*m_states[i].m_correction);
    if (m_options.m_strength) job["strength"] = std::to_string(*m_options.m_strength);
    if (m_options.m_quality > 0) job["quality"] = std::to_string(m_options.m_quality);
    if (!m_options.m_subsampling.empty()) job["subsampling"] = m_options.m_subsampling;
    job["metadata"] = m_options.m_noMetadata ? "no" : "yes";
  }
  // Must agree with the thumbnails test in RunPass, which removes the old files for the same pass
  // that asks for new ones here.
  if (!m_thumbnailFolder.empty() && estimate == m_options.m_estimateOnly) {
    job["thumbnails"] = ThumbnailPrefix(m_thumbnailFolder, m_photos[i].m_relative);
    job["thumbnail-size"] = std::to_string(m_options.m_sheetSize);
  }
  return job;
}

bool BalanceRun::RunPass(bool estimate, std::string* error) {
  const bool estimateOnly = m_options.m_estimateOnly;
  Progress progress(m_options.m_quiet);
  // Thumbnails come from the pass that holds the picture last: the balance
  // pass, or the estimate pass of --estimate-only.
  auto thumbnails = [&](bool estimating) {
    return !m_thumbnailFolder.empty() && estimating == estimateOnly;
  };
  std::size_t total = 0;
  // Photos decided earlier, by the report check or the estimate pass, are not counted, as prepare
  // turns them down.
  for (const State& state : m_states) total += state.m_status.empty() ? 1 : 0;
  progress.Begin(estimate ? "estimating" : "balancing", total);

  WorkerPool pool(m_worker.m_host, m_worker.m_script, m_worker.m_jobs, m_worker.m_environment);
  if (!pool.Open(error)) return false;

  auto prepare = [&](std::size_t i, RecordFields* job) {
    State& state = m_states[i];
    const Photo& photo = m_photos[i];
    // Returning false means that no worker is needed for this photo; apart from this case, where
    // the outcome is already known, the reason is recorded with Finish first.
    if (!state.m_status.empty()) return false;
    if (!estimate) {
      struct stat status;
      state.m_outputExisted = stat(photo.m_outputPath.c_str(), &status) == 0;
      if (state.m_outputExisted && m_options.m_skipExisting) {
        Finish(i, "skipped", "");
        progress.Photo(PhotoOutcome::kSkipped,
                       "skipped " + photo.m_relative + " -> " + photo.m_output);
        return false;
      }
      if (state.m_outputExisted) {
        // Remembered so that written can later tell a fresh output from the old one at the same
        // path.
        state.m_outputInode = status.st_ino;
        state.m_outputTime = status.st_mtim.tv_sec * 1000000000ll + status.st_mtim.tv_nsec;
      }
      std::string message;
      if (!MakeParents(photo.m_outputPath, &message)) {
        Finish(i, "failed", message);
        progress.Photo(PhotoOutcome::kFailed, "failed " + photo.m_relative + ": " + message);
        return false;
      }
    }
    if (thumbnails(estimate)) {
      const std::string prefix = ThumbnailPrefix(m_thumbnailFolder, photo.m_relative);
      // Without this, a photo that fails now could show the pictures of an earlier run on the
      // contact sheet. A missing file is the normal case, so the result is ignored.
      unlink((prefix + "-before.jpg").c_str());
      unlink((prefix + "-after.jpg").c_str());
    }
    *job = Job(i, estimate);
    return true;
  };

  // Whether the output is not the one there was before the photo started.
  auto written = [&](std::size_t i) {
    const State& state = m_states[i];
    struct stat status;
    if (stat(m_photos[i].m_outputPath.c_str(), &status) != 0) return false;
    const std::int64_t time = status.st_mtim.tv_sec * 1000000000ll + status.st_mtim.tv_nsec;
    // Either difference is enough: a file put in place by renaming normally has a new inode, and
    // the time catches a number that was used again. Times are in nanoseconds, 12.5 s being
    // 12500000000, which needs the 64 bits.
    return !state.m_outputExisted || status.st_ino != state.m_outputInode ||
           time != state.m_outputTime;
  };

  // With -v: the estimate and the photo's seconds.
  auto details = [&](std::size_t i) {
    const State& state = m_states[i];
    if (!m_options.m_verbose) return std::string();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, " %.2f s", state.m_seconds);
    return (state.m_estimate ? " estimate " + CorrectionShown(*state.m_estimate) : std::string()) +
           seconds;
  };

  auto done = [&](std::size_t i, const WorkerOutcome& outcome) {
    State& state = m_states[i];
    const Photo& photo = m_photos[i];
    // Added up, because a series run sends the photo to a worker twice: 0.4 s estimating and 1.1 s
    // balancing show as 1.50 s.
    state.m_seconds += outcome.m_seconds;
    const bool ok = outcome.m_answered && outcome.m_result.count("status") > 0 &&
                    outcome.m_result.at("status") == "ok";
    // What the worker told last: its result, else what it was saving when
    // it ended or failed.
    auto told = [&](const char* key) -> const std::string* {
      for (const RecordFields* fields : {&outcome.m_result, &outcome.m_saving}) {
        const auto found = fields->find(key);
        if (found != fields->end()) return &found->second;
      }
      return nullptr;
    };
    // What the worker says it estimated or applied, in its method's form.
    auto correction = [&](const char* key) {
      const std::string* text = told(key);
      Correction value;
      return text != nullptr && ParseCorrection(*text, IsGainMethod(m_method), 255, &value)
                 ? std::optional<Correction>(value)
                 : std::nullopt;
    };
    const std::string* confidence = told("confidence");
    if (confidence != nullptr) state.m_confidence = std::strtod(confidence->c_str(), nullptr);
    if (estimate) {
      const std::optional<Correction> estimated = correction("estimate");
      // An "ok" without a readable estimate is not enough; it drops through to the cancelled or
      // failed endings below.
      if (ok && estimated) {
        state.m_estimate = estimated;
        // In a series run the status stays empty here, which is what lets the balance pass pick
        // the photo up again.
        if (estimateOnly) {
          Finish(i, "ok", "");
          progress.Photo(PhotoOutcome::kBalanced,
                         "ok " + photo.m_relative + " " + CorrectionShown(*estimated) + details(i));
        }
        return;
      }
    } else {
      // With a correction given, the estimate already stored from the report or the first pass is
      // kept; otherwise the worker made its own and it is taken from there.
      if (!state.m_correction) state.m_estimate = correction("estimate");
      state.m_applied = correction("correction");
      // Stopped after it had written, a worker still leaves a whole output
      // (saving is atomic): the photo is done.
      if (state.m_applied &&
          (ok || (outcome.m_interrupted && !outcome.m_saving.empty() && written(i)))) {
        state.m_output = photo.m_output;
        Finish(i, "ok", "");
        progress.Photo(PhotoOutcome::kBalanced, "ok " + photo.m_relative + " -> " + photo.m_output +
                                                    " " + CorrectionShown(*state.m_applied) +
                                                    details(i));
        return;
      }
      // The value may come from what the worker was saving when it failed, so it must not remain
      // as if it had been applied.
      state.m_applied.reset();
    }
    // Checked only after the success cases above, so that finished work is not reported as
    // cancelled.
    if (outcome.m_interrupted) {
      Finish(i, "cancelled", "");
      progress.Photo(PhotoOutcome::kCancelled, "cancelled " + photo.m_relative);
      return;
    }
    const std::string message = AsNamed(FailureMessage(outcome), photo);
    Finish(i, "failed", message);
    progress.Photo(PhotoOutcome::kFailed, "failed " + photo.m_relative + ": " + message);
  };

  const bool ran = pool.Run(
      m_photos.size(), prepare, done, [&] { progress.Tick(); }, error);
  if (InterruptCount() > 0) m_interrupted = true;
  progress.End();
  std::string closing;
  // Close runs whether or not the pool ran well, but its message is used only after a good run, so
  // that it does not replace the first error.
  if (!pool.Close(&closing) && ran) {
    *error = closing;
    return false;
  }
  return ran;
}

void BalanceRun::ComputeSeries() {
  // The sequence is the report's photos when the estimates come from one
  // (a shard then sees the whole series), else this run's photos.
  std::vector<std::string> names;
  // Shares its index with names and with the series computed from it. A photo without an estimate
  // still takes a place, as an empty entry, so that the others keep their distance in the
  // sequence.
  std::vector<std::optional<Correction>> estimates;
  if (m_haveReportEstimates) {
    for (const auto& entry : m_reportEstimates) {
      names.push_back(entry.first);
      estimates.push_back(entry.second);
    }
  } else {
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
    // This also keeps the lookup below sound: a photo that is not in the report was failed by Run,
    // so its missing name never reaches position, where it would silently become entry 0.
    if (!state.m_status.empty() || !state.m_estimate) continue;
    state.m_correction = series[position[m_photos[i].m_relative]];
  }
}

bool BalanceRun::Run(std::string* error) {
  const bool fromReport = m_haveReportEstimates;
  // Photos the report cannot serve are failed before a worker is started; the others take the
  // report's estimate as their correction, which ComputeSeries may replace.
  if (fromReport) {
    Progress progress(m_options.m_quiet);
    for (std::size_t i = 0; i < m_photos.size(); ++i) {
      const auto found = m_reportEstimates.find(m_photos[i].m_relative);
      const char* reason = nullptr;
      if (found == m_reportEstimates.end()) {
        reason = "not in the report";
      } else if (!found->second) {
        reason = "no estimate in the report";
      }
      if (reason != nullptr) {
        Finish(i, "failed", reason);
        progress.Photo(PhotoOutcome::kFailed, "failed " + m_photos[i].m_relative + ": " + reason);
        continue;
      }
      m_states[i].m_estimate = found->second;
      m_states[i].m_correction = found->second;
    }
  }
  // Comes after the report loop so that the user's correction wins over the report's.
  if (m_options.m_correction) {
    for (State& state : m_states) state.m_correction = m_options.m_correction;
  }

  // A plain balance run needs no estimate pass, since each worker estimates for its own photo.
  const bool needEstimates = m_options.m_estimateOnly || (m_options.m_series && !fromReport);
  if (needEstimates) {
    if (!RunPass(true, error)) return false;
    if (m_interrupted || m_options.m_estimateOnly) {
      for (State& state : m_states) {
        // These photos were estimated but will not be balanced because the run was interrupted.
        // Those of a finished estimate-only run are already "ok", and photos never started stay
        // empty.
        if (state.m_estimate && state.m_status.empty()) state.m_status = "cancelled";
      }
      return true;
    }
  }
  if (m_options.m_series) ComputeSeries();
  return RunPass(false, error);
}

std::vector<ReportRow> BalanceRun::Rows() const {
  std::vector<ReportRow> rows;
  for (std::size_t i = 0; i < m_photos.size(); ++i) {
    const State& state = m_states[i];
    // Never started, so there is no row. Row numbers can therefore differ from photo numbers;
    // match rows by m_input.
    if (state.m_status.empty()) continue;
    ReportRow row;
    row.m_input = m_photos[i].m_relative;
    row.m_output = state.m_output;
    row.m_status = state.m_status;
    row.m_method = m_method;
    row.m_estimate = state.m_estimate;
    if (state.m_status == "ok" && !m_options.m_estimateOnly) row.m_applied = state.m_applied;
    row.m_confidence = state.m_confidence;
    row.m_seconds = state.m_seconds;
    row.m_message = state.m_message;
    rows.push_back(row);
  }
  return rows;
}

}  // namespace kiv
