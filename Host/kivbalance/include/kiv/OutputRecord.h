// What kivbalance wrote, kept beside it: each folder that received outputs
// holds a hidden file listing their names, so that a later run over that
// folder (in place, say) does not take them for photos, whatever suffix or
// format they were written with.
#ifndef KIV_KIVBALANCE_OUTPUTRECORD_H
#define KIV_KIVBALANCE_OUTPUTRECORD_H

#include <set>
#include <string>
#include <vector>

namespace kiv {

// The record's name in each folder.
extern const char kOutputRecordName[];

// The names recorded in `directory`: none when it has no record, and none,
// with *problem saying why, when the record is not a regular file the
// runner or the folder's owner may have written (a link, a FIFO, a device,
// another user's) or is over 16 MB.
std::set<std::string> RecordedOutputs(const std::string& directory, std::string* problem);

// Adds the files at `paths` (absolute) to the records of their folders;
// false with a message when a record cannot be written.
bool RecordOutputs(const std::vector<std::string>& paths, std::string* error);

}  // namespace kiv

#endif
