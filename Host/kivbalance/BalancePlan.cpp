#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Whether `folder` is one to write in, or one that can be made: the nearest
// of it and the folders above it that exists is a folder to write in. 0 or
// an errno value; *exists tells whether `folder` itself does.
int FolderToWrite(const std::string& folder, bool* exists) {
  std::string at = folder;
  *exists = false;
  for (;;) {
    struct stat status;
    if (stat(at.c_str(), &status) == 0) {
      *exists = at == folder;
      if (!S_ISDIR(status.st_mode)) return ENOTDIR;
      return faccessat(AT_FDCWD, at.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
    }
    if (errno != ENOENT) return errno;
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    const std::size_t slash = at.rfind('/');
    if (slash == std::string::npos) {
      at = ".";
    } else {
      at = slash == 0 ? "/" : at.substr(0, slash);
    }
  }
}

}  // namespace

bool MakeRunFolders(const BalanceOptions& options, const std::string& sheet, std::string* error) {
  if (!options.m_report.empty() && !MakeParents(AbsolutePath(options.m_report), error)) {
    return false;
  }
  // An output folder that cannot be written is one refusal, not a failure
  // for every photo; it is made with the photos' own folders.
  const std::string& output = options.m_outputDirectory;
  if (!output.empty() && !options.m_estimateOnly) {
    bool exists = false;
    const int code = FolderToWrite(output, &exists);
    if (code != 0) {
      *error = Cannot(exists ? "write in" : "make", output, std::strerror(code));
      return false;
    }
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
