// What became of a photo in a run: the one list of statuses that the
// report, the progress line, the per-photo lines and the contact sheet
// (its page reads them from its data) name.
#ifndef KIV_KIVBALANCE_PHOTOSTATUS_H
#define KIV_KIVBALANCE_PHOTOSTATUS_H

#include <string>

namespace kiv {

// In the order a person should look at them: failures first.
enum class PhotoStatus { kFailed, kCancelled, kSkipped, kOk };

constexpr PhotoStatus kPhotoStatuses[] = {PhotoStatus::kFailed, PhotoStatus::kCancelled,
                                          PhotoStatus::kSkipped, PhotoStatus::kOk};

// "failed", "cancelled", "skipped", "ok".
const char* StatusName(PhotoStatus status);

// The status of that name; false for any other text.
bool ParseStatus(const std::string& name, PhotoStatus* status);

}  // namespace kiv

#endif
