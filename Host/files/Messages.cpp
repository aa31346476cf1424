#include <kiv/Messages.h>

namespace kiv {

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace kiv
