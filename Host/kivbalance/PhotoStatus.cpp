/*
 * Turns a PhotoStatus into its name and back. ParseStatus compares against StatusName, so both
 * directions share one set of names; an unknown name leaves *status untouched.
 */
#include <kiv/PhotoStatus.h>

namespace kiv {

const char* StatusName(PhotoStatus status) {
  switch (status) {
    case PhotoStatus::kFailed: return "failed";
    case PhotoStatus::kCancelled: return "cancelled";
    case PhotoStatus::kSkipped: return "skipped";
    case PhotoStatus::kOk: return "ok";
  }
  return "";
}

bool ParseStatus(const std::string& name, PhotoStatus* status) {
  for (const PhotoStatus known : kPhotoStatuses) {
    if (name == StatusName(known)) {
      *status = known;
      return true;
    }
  }
  return false;
}

}  // namespace kiv
