// Buffered writing to a file descriptor, for encoders that produce their
// output in pieces: the first failure is kept and later writes do nothing.
#ifndef KIV_IMAGEFILE_FILEWRITER_H
#define KIV_IMAGEFILE_FILEWRITER_H

#include <cstddef>
#include <memory>

#include <kiv/WriteAll.h>

namespace kiv {

class FileWriter {
 public:
  explicit FileWriter(int fd);
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  void Write(const void* data, std::size_t size);
  // Writes what is buffered; false when any write failed.
  bool Flush();
  // The errno value of the first failure, 0 while there is none.
  int Failure() const { return m_failure; }

 private:
  int m_fd;
  std::unique_ptr<unsigned char[]> m_buffer;
  std::size_t m_used = 0;
  int m_failure = 0;
};

}  // namespace kiv

#endif
