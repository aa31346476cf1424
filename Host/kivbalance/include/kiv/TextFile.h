// Files kivbalance writes whole at the end of a run (the report, the
// contact sheet): either the old file or the whole new one, never a part.
#ifndef KIV_KIVBALANCE_TEXTFILE_H
#define KIV_KIVBALANCE_TEXTFILE_H

#include <string>

namespace kiv {

// Writes `text` in the place of `path` as an AtomicFile does (no temporary
// file left behind, a link at `path` followed and kept); false with a
// message naming `path` when any step fails.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error);

// Makes the folders above `path` (not `path` itself), links on the way
// followed as <kiv/FolderWalk.h> has it.
bool MakeParents(const std::string& path, std::string* error);

}  // namespace kiv

#endif
