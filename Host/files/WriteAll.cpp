/*
 * Repeats write until all bytes are out, as one call may take only some of them.
 */
#include <unistd.h>

#include <cerrno>

#include <kiv/WriteAll.h>

namespace kiv {

bool WriteAll(int fd, const void* data, std::size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t wrote = ::write(fd, bytes, size);
    if (wrote < 0) {
      // A signal came before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    bytes += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace kiv
