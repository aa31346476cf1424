// Where a decoder takes its bytes from: a block of memory, or an open file
// read as the decoder asks, so that a file is never held twice in memory.
#ifndef KIV_IMAGEFILE_IMAGESOURCE_H
#define KIV_IMAGEFILE_IMAGESOURCE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kiv {

class ImageSource {
 public:
  ImageSource(const unsigned char* data, std::size_t size);
  // The descriptor stays the caller's; `size` is the file's size when opened.
  ImageSource(int fd, std::uint64_t size);
  ImageSource(const ImageSource&) = delete;
  ImageSource& operator=(const ImageSource&) = delete;

  std::uint64_t Size() const { return m_size; }
  std::uint64_t Position() const { return m_position; }

  // The next bytes, at most `limit` of them, and moves past them. From
  // memory no copy is made; from a file they stay valid until the next call.
  // Null and 0 at the end, or when the file cannot be read (Error()).
  const unsigned char* Next(std::size_t limit, std::size_t* length);

  // Copies up to `length` bytes; fewer only at the end or on a read error.
  std::size_t Read(void* buffer, std::size_t length);

  // False when `offset` lies beyond the end.
  bool Seek(std::uint64_t offset);

  // The errno of a failed read of the file, 0 when every read went well.
  int Error() const { return m_error; }

 private:
  const unsigned char* m_data;
  int m_fd;
  std::uint64_t m_size;
  std::uint64_t m_position;
  int m_error;
  std::vector<unsigned char> m_buffer;
};

}  // namespace kiv

#endif
