#include <kiv/Messages.h>

namespace kiv {

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

std::string Cannot(const std::string& verb, const std::string& path, const std::string& reason) {
  return "cannot " + verb + " " + Quoted(path) + ": " + reason;
}

}  // namespace kiv
