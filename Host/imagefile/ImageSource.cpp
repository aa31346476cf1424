/*
 * Gives decoders one way to read bytes from memory or from a file, as declared in ImageSource.h. A
 * null m_data marks the file case. Both ways of reading advance m_position, which is kept at or
 * below m_size; files are read with pread, so the descriptor's own position plays no part.
 */
#include "ImageSource.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kiv {

namespace {

// Large enough that a read costs little, small enough to stay in cache.
const std::size_t kFileBlock = 1 << 16;

}  // namespace

ImageSource::ImageSource(const unsigned char* data, std::size_t size)
    : m_data(data), m_fd(-1), m_size(size), m_position(0), m_error(0) {}

ImageSource::ImageSource(int fd, std::uint64_t size)
    : m_data(nullptr), m_fd(fd), m_size(size), m_position(0), m_error(0) {}

const unsigned char* ImageSource::Next(std::size_t limit, std::size_t* length) {
  *length = 0;
  if (m_position >= m_size || limit == 0) return nullptr;
  // The minimum is taken in 64 bits, then narrowed: it is no more than limit, so it fits a size_t.
  const std::size_t wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(m_size - m_position, limit));
  if (m_data != nullptr) {
    const unsigned char* bytes = m_data + m_position;
    m_position += wanted;
    *length = wanted;
    return bytes;
  }
  // Resizing allocates on the first call only; later calls overwrite the same block, which ends
  // the life of the bytes given before.
  m_buffer.resize(kFileBlock);
  const std::size_t got = Read(m_buffer.data(), std::min(wanted, kFileBlock));
  *length = got;
  return got == 0 ? nullptr : m_buffer.data();
}

std::size_t ImageSource::Read(void* buffer, std::size_t length) {
  // Nothing to copy: the buffer may be null then (an empty vector's data()).
  if (length == 0 || m_position >= m_size) return 0;
  length = static_cast<std::size_t>(std::min<std::uint64_t>(m_size - m_position, length));
  if (m_data != nullptr) {
    std::memcpy(buffer, m_data + m_position, length);
    m_position += length;
    return length;
  }
  unsigned char* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(m_fd, out + done, length - done, static_cast<off_t>(m_position));
    // A signal interrupted the read before it gave anything; that is no failure.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) m_error = errno;
    // A file that shrank since it was opened ends here.
    if (got <= 0) {
      // With the end moved to here, later reads at this position give 0 at once and do not try the
      // file again. m_error tells a failure from a file that merely ended.
      m_size = m_position;
      break;
    }
    done += static_cast<std::size_t>(got);
    m_position += static_cast<std::uint64_t>(got);
  }
  return done;
}

// The end itself is a valid position, from which reads give 0 bytes. A refused offset leaves the
// position alone.
bool ImageSource::Seek(std::uint64_t offset) {
  if (offset > m_size) return false;
  m_position = offset;
  return true;
}

}  // namespace kiv
