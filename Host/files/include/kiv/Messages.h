// How the programs' and the image files' messages name a file or a value,
// so that every message shows them the same way, and none can break a line
// or reach a terminal as a command.
#ifndef KIV_FILES_MESSAGES_H
#define KIV_FILES_MESSAGES_H

#include <string>

namespace kiv {

// `text` with each control character escaped (\n, \r, \t, \xHH for the
// others and DEL), so that it stays on its line and shows as it is.
std::string Printable(const std::string& text);

// `text` in single quotes, as messages show file names and values; control
// characters escaped as Printable does, a backslash and a quote too (\\,
// \').
std::string Quoted(const std::string& text);

// `text` bare when nothing in it needs quoting (no control character,
// quote or backslash, no space at either end), else Quoted: for the lines a
// script reads, which show ordinary names as they are.
std::string Shown(const std::string& text);

// "cannot <verb> '<path>': <reason>", the one form of a failure on a file
// ("cannot open 'x.png': No such file or directory").
std::string Cannot(const std::string& verb, const std::string& path, const std::string& reason);

}  // namespace kiv

#endif
