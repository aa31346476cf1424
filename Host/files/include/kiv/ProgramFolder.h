// Where the running program lies, to find what is installed or built beside
// it.
#ifndef KIV_FILES_PROGRAMFOLDER_H
#define KIV_FILES_PROGRAMFOLDER_H

#include <string>

namespace kiv {

// The folder of the running executable, without a trailing '/'; empty when
// the system does not say.
std::string ProgramFolder();

}  // namespace kiv

#endif
