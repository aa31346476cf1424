#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <kiv/BalancePlan.h>
#include <kiv/ContactSheet.h>
#include <kiv/FolderWalk.h>
#include <kiv/Messages.h>
#include <kiv/TextFile.h>

namespace kiv {

namespace {

std::int64_t ChangeTime(const struct stat& status) {
  return status.st_mtim.tv_sec * 1000000000ll + status.st_mtim.tv_nsec;
}

}  // namespace

bool MakeRunFolders(const BalanceOptions& options, const std::string& sheet, std::string* error) {
  if (!options.m_report.empty() && !MakeParents(AbsolutePath(options.m_report), error)) {
    return false;
  }
  if (sheet.empty()) return true;
  const std::string folder = ThumbnailFolder(sheet);
  if (!MakeParents(sheet, error)) return false;
  const int code = MakeFolders(folder);
  if (code != 0) {
    *error = Cannot("make", folder, std::strerror(code));
    return false;
  }
  return true;
}

std::vector<PhotoPlan> PlanPass(const BalanceOptions& options, const std::vector<Photo>& photos,
                                const std::vector<bool>& wanted, const std::vector<bool>& redo,
                                bool estimating, const std::string& thumbnailFolder) {
  std::vector<PhotoPlan> plans(photos.size());
  for (std::size_t i = 0; i < photos.size(); ++i) {
    if (!wanted[i]) continue;
    PhotoPlan& plan = plans[i];
    const Photo& photo = photos[i];
    if (!estimating) {
      struct stat status;
      plan.m_outputExisted = stat(photo.m_outputPath.c_str(), &status) == 0;
      if (plan.m_outputExisted && options.m_skipExisting && !redo[i]) {
        plan.m_skip = true;
        continue;
      }
      if (plan.m_outputExisted) {
        plan.m_outputInode = status.st_ino;
        plan.m_outputTime = ChangeTime(status);
      }
      if (!MakeParents(photo.m_outputPath, &plan.m_failure)) continue;
    }
    if (!thumbnailFolder.empty()) {
      const std::string prefix = ThumbnailPrefix(thumbnailFolder, photo.m_relative);
      unlink((prefix + "-before.jpg").c_str());
      unlink((prefix + "-after.jpg").c_str());
    }
  }
  return plans;
}

bool OutputReplaced(const PhotoPlan& plan, const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return false;
  return !plan.m_outputExisted || status.st_ino != plan.m_outputInode ||
         ChangeTime(status) != plan.m_outputTime;
}

}  // namespace kiv
