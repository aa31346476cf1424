// What runs of kivbalance that were killed (SIGKILL, a crash, the machine's
// memory killer) leave behind: their working folders and the cancellation
// sets of workers that were inside a command. A run's folder is locked
// while the run or any of its workers lives (they inherit the descriptor
// that holds the lock); a later run removes the folders of its kind whose
// lock is free, and the sets under their workers' keys that no live
// process could still use (the rule the host applies to stale sets).
#ifndef KIV_KIVBALANCE_STALERUNS_H
#define KIV_KIVBALANCE_STALERUNS_H

#include <string>

namespace kiv {

// The prefix of a run's folder in the temporary folder; mkdtemp adds six
// characters. (Earlier versions, which took no lock, named theirs
// kivbalance-XXXXXX: those are never taken for dead.)
constexpr char kRunFolderPrefix[] = "kivbalance-run-";

// Makes this run's folder in `temporary` and locks it: the folder's path
// and the descriptor holding the lock (close-on-exec: the workers get it by
// name), or -1 with a message.
int MakeRunFolder(const std::string& temporary, std::string* folder, std::string* error);

// Removes what dead runs of this user left in `temporary`.
void RemoveStaleRuns(const std::string& temporary);

}  // namespace kiv

#endif
