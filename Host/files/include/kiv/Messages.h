// How the programs' and the image files' messages name a file or a value,
// so that every message shows them the same way.
#ifndef KIV_FILES_MESSAGES_H
#define KIV_FILES_MESSAGES_H

#include <string>

namespace kiv {

// `text` in single quotes, as messages show file names and values.
std::string Quoted(const std::string& text);

}  // namespace kiv

#endif
