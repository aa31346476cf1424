// The one loop that writes a whole buffer to a file descriptor.
#ifndef KIV_FILES_WRITEALL_H
#define KIV_FILES_WRITEALL_H

#include <cstddef>

namespace kiv {

// Writes all `size` bytes, retrying short writes and interruptions; false
// with errno set.
bool WriteAll(int fd, const void* data, std::size_t size);

}  // namespace kiv

#endif
