/*
 * Finds the running executable's folder, without the trailing slash; empty when readlink fails.
 */
#include <limits.h>
#include <unistd.h>

#include <kiv/ProgramFolder.h>

namespace kiv {

std::string ProgramFolder() {
  char self[PATH_MAX];
  // readlink adds no terminator, so one byte is kept for it.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return std::string();
  self[length] = '\0';
  const std::string path(self);
  return path.substr(0, path.rfind('/'));
}

}  // namespace kiv
