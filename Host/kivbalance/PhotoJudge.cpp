#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include <kiv/PhotoJudge.h>

namespace kiv {

namespace {

// The first line of `text` that starts with `label`, after it.
bool FindLine(const std::string& text, const std::string& label, std::string* rest) {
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
    if (names.first->empty()) continue;  // a file measured has no output
    for (std::size_t at = message.find(*names.first); at != std::string::npos;
         at = message.find(*names.first, at + names.second->size())) {
      message.replace(at, names.first->size(), *names.second);
    }
  }
  return message;
}

// What the worker told last of `key`: in its result, else in what it was
// saving when it ended or failed.
const std::string* Told(const WorkerOutcome& outcome, const char* key) {
  for (const RecordFields* fields : {&outcome.m_result, &outcome.m_saving}) {
    const auto found = fields->find(key);
    if (found != fields->end()) return &found->second;
  }
  return nullptr;
}

// A correction the worker told, in its method's form.
std::optional<Correction> ToldCorrection(const JobRecord& record, const char* key) {
  const std::string* text = Told(record.m_outcome, key);
  Correction value;
  return text != nullptr && ParseCorrection(*text, record.m_gains, 255, &value)
             ? std::optional<Correction>(value)
             : std::nullopt;
}

// Why the photo's ICC profile was not used, as the worker told it.
std::string Note(const WorkerOutcome& outcome) {
  const std::string* note = Told(outcome, "note");
  return note != nullptr ? *note : std::string();
}

}  // namespace

Verdict Judge(const Photo& photo, const JobRecord& record) {
  const WorkerOutcome& outcome = record.m_outcome;
  Verdict verdict;
  verdict.m_estimate = record.m_estimate;
  verdict.m_confidence = record.m_confidence;
  const std::string* confidence = Told(outcome, "confidence");
  if (confidence != nullptr) verdict.m_confidence = std::strtod(confidence->c_str(), nullptr);
  const auto status = outcome.m_result.find("status");
  const bool ok = outcome.m_answered && status != outcome.m_result.end() && status->second == "ok";
  const std::optional<Correction> estimated = ToldCorrection(record, "estimate");
  if (record.m_estimating) {
    if (ok && estimated) {
      verdict.m_estimate = estimated;
      if (record.m_estimateOnly) {
        verdict.m_status = PhotoStatus::kOk;
        verdict.m_message = Note(outcome);
      }
      return verdict;
    }
  } else {
    if (!record.m_correctionGiven) verdict.m_estimate = estimated;
    const std::optional<Correction> applied = ToldCorrection(record, "correction");
    // Stopped after it had written, a worker still leaves a whole output
    // (saving is atomic): the photo is done.
    if (applied &&
        (ok || (outcome.m_interrupted && !outcome.m_saving.empty() && record.m_outputReplaced))) {
      verdict.m_applied = applied;
      verdict.m_status = PhotoStatus::kOk;
      verdict.m_message = Note(outcome);
      return verdict;
    }
  }
  if (outcome.m_interrupted) {
    verdict.m_status = PhotoStatus::kCancelled;
    return verdict;
  }
  verdict.m_status = PhotoStatus::kFailed;
  verdict.m_message = AsNamed(FailureMessage(outcome), photo);
  return verdict;
}

}  // namespace kiv
