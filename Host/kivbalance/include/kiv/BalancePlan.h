// What a pass of kivbalance settles on the file system before any worker
// starts: the run's own folders, each photo's output folder, whether its
// output is there already (skipped with --skip-existing, and which file it
// is, to tell a new one from it), and the old thumbnails of the photos the
// pass redoes removed. The workers then only write; the run only judges.
#ifndef KIV_KIVBALANCE_BALANCEPLAN_H
#define KIV_KIVBALANCE_BALANCEPLAN_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <kiv/Options.h>
#include <kiv/Photos.h>

namespace kiv {

struct PhotoPlan {
  bool m_skip = false;    // its output is there and --skip-existing was given
  std::string m_failure;  // why it cannot be done (its output's folder cannot be made)
  bool m_outputExisted = false;
  ino_t m_outputInode = 0;
  std::int64_t m_outputTime = 0;  // nanoseconds
};

// The output folder of -o, which must be one to write in, the folders of
// the report and of the sheet at `sheet` (absolute, empty when none) with
// its thumbnail folder; false with a message when one cannot be made.
bool MakeRunFolders(const BalanceOptions& options, const std::string& sheet, std::string* error);

// The plan of a pass over the photos for which `wanted` is true (the others
// get an empty plan and are left alone); those for which `redo` is true are
// done again whatever --skip-existing says. An estimate pass touches no
// output. `thumbnailFolder` (empty: none) is where the pass's workers write
// thumbnails, if this pass is the one that makes them.
std::vector<PhotoPlan> PlanPass(const BalanceOptions& options, const std::vector<Photo>& photos,
                                const std::vector<bool>& wanted, const std::vector<bool>& redo,
                                bool estimating, const std::string& thumbnailFolder);

// Whether a file at `path` is now another than the one the plan found
// there (or there is one where there was none).
bool OutputReplaced(const PhotoPlan& plan, const std::string& path);

}  // namespace kiv

#endif
