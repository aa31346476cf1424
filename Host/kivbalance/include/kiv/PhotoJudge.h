// What one photo's job came to, decided from what is known of it when its
// worker is done with it: the worker's answer (or how it ended), what the
// run knew before, and whether a new output is in place. No file, clock or
// worker is touched here.
#ifndef KIV_KIVBALANCE_PHOTOJUDGE_H
#define KIV_KIVBALANCE_PHOTOJUDGE_H

#include <optional>
#include <string>

#include <kiv/Correction.h>
#include <kiv/PhotoStatus.h>
#include <kiv/Photos.h>
#include <kiv/Workers.h>

namespace kiv {

struct JobRecord {
  bool m_estimating = false;             // a job of the estimate pass
  bool m_estimateOnly = false;           // the run writes no photo: an estimate ends the photo
  bool m_gains = true;                   // the method gives gains, not offsets
  bool m_correctionGiven = false;        // the job was given its correction: it estimated nothing
  std::optional<Correction> m_estimate;  // known before the job
  std::optional<double> m_confidence;
  WorkerOutcome m_outcome;
  bool m_outputReplaced = false;  // the photo's output is not the one there was before
};

struct Verdict {
  std::optional<PhotoStatus> m_status;  // none: estimated, the balance pass follows
  std::optional<Correction> m_estimate;
  std::optional<Correction> m_applied;  // what the output holds, when it is the photo's
  std::optional<double> m_confidence;
  // Why it failed, the photo named as the user named it; done, why its ICC
  // profile was not used (empty: it was, or it had none).
  std::string m_message;
};

Verdict Judge(const Photo& photo, const JobRecord& record);

}  // namespace kiv

#endif
