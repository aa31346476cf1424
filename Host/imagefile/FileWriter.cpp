#include "FileWriter.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace kiv {

namespace {

const std::size_t kBufferSize = 1 << 18;

}  // namespace

bool WriteAll(int fd, const void* data, std::size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t wrote = ::write(fd, bytes, size);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

FileWriter::FileWriter(int fd) : m_fd(fd), m_buffer(new (std::nothrow) unsigned char[kBufferSize]) {
  if (!m_buffer) m_failure = ENOMEM;
}

void FileWriter::Write(const void* data, std::size_t size) {
  if (m_failure != 0) return;
  if (m_used + size > kBufferSize) {
    if (!Flush()) return;
    if (size >= kBufferSize) {
      if (!WriteAll(m_fd, data, size)) m_failure = errno;
      return;
    }
  }
  std::memcpy(m_buffer.get() + m_used, data, size);
  m_used += size;
}

bool FileWriter::Flush() {
  if (m_failure == 0 && m_used > 0 && !WriteAll(m_fd, m_buffer.get(), m_used)) m_failure = errno;
  m_used = 0;
  return m_failure == 0;
}

}  // namespace kiv
