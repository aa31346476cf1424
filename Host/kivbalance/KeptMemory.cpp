/*
 * Builds the environment entry that keeps glibc's malloc from using mmap and trimming below
 * `peak`, with the user's tunables appended.
 */
#include <kiv/KeptMemory.h>

namespace kiv {

std::vector<std::string> KeptMemoryEnvironment(std::uint64_t peak, const char* userTunables) {
  std::string tunables =
      "GLIBC_TUNABLES=glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=" + std::to_string(peak);
  if (userTunables != nullptr && *userTunables != '\0') tunables += ":" + std::string(userTunables);
  return {tunables};
}

}  // namespace kiv
