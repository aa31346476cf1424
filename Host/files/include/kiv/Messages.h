// How the programs' and the image files' messages name a file or a value,
// so that every message shows them the same way.
#ifndef KIV_FILES_MESSAGES_H
#define KIV_FILES_MESSAGES_H

#include <string>

namespace kiv {

// `text` in single quotes, as messages show file names and values.
std::string Quoted(const std::string& text);

// "cannot <verb> '<path>': <reason>", the one form of a failure on a file
// ("cannot open 'x.png': No such file or directory").
std::string Cannot(const std::string& verb, const std::string& path, const std::string& reason);

}  // namespace kiv

#endif
