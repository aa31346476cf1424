/*
 * Gathers small writes in a buffer and hands them to WriteAll when the next does not fit;
 * destruction does not flush, so callers must finish with Flush.
 */
#include "FileWriter.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace kiv {

namespace {

const std::size_t kBufferSize = 1 << 18;

}  // namespace

FileWriter::FileWriter(int fd) : m_fd(fd), m_buffer(new (std::nothrow) unsigned char[kBufferSize]) {
  if (!m_buffer) m_failure = ENOMEM;
}

void FileWriter::Write(const void* data, std::size_t size) {
  if (m_failure != 0) return;
  if (m_used + size > kBufferSize) {
    if (!Flush()) return;
    // The buffer went out first to keep the order; a piece this large skips it.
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
