// Lossy WebP through libwebp. Without metadata the encoder writes to the
// file as it goes; with metadata libwebpmux puts the ICCP, EXIF and XMP
// chunks around the encoded picture, which it needs whole in memory.
#include <webp/encode.h>
#include <webp/mux.h>

#include <cerrno>
#include <cstring>

#include "FileWriter.h"
#include "ImageEncoders.h"

namespace kiv {

namespace {

// WriteWebp checks the sides, imports the rows into a Picture and then takes one of two paths,
// depending on whether HasMetadata finds a profile, EXIF or XMP to keep. Both paths run the same
// WebPEncode and differ in the callback and the custom_ptr set on the picture beforehand: a
// MemoryOutput whose bytes go on to WriteWithMetadata, or a FileWriter on the descriptor. Picture,
// MemoryOutput and Mux tie libwebp's init and free calls to scope, so each early return releases
// what was allocated.
const unsigned int kMaxSide = WEBP_MAX_DIMENSION;

class Picture {
 public:
  Picture() : m_ready(WebPPictureInit(&m_picture) != 0) {}
  ~Picture() { WebPPictureFree(&m_picture); }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  bool Ready() const { return m_ready; }
  WebPPicture* Get() { return &m_picture; }

 private:
  WebPPicture m_picture;
  bool m_ready;
};

class MemoryOutput {
 public:
  MemoryOutput() { WebPMemoryWriterInit(&m_writer); }
  ~MemoryOutput() { WebPMemoryWriterClear(&m_writer); }
  MemoryOutput(const MemoryOutput&) = delete;
  MemoryOutput& operator=(const MemoryOutput&) = delete;
  WebPMemoryWriter* Get() { return &m_writer; }

 private:
  WebPMemoryWriter m_writer;
};

class Mux {
 public:
  Mux() : m_mux(WebPMuxNew()) { WebPDataInit(&m_assembled); }
  // The assembled bytes are a separate allocation that WebPMuxDelete does not free, hence the two
  // releases.
  ~Mux() {
    WebPDataClear(&m_assembled);
    if (m_mux != nullptr) WebPMuxDelete(m_mux);
  }
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;
  WebPMux* Get() const { return m_mux; }
  WebPData* Assembled() { return &m_assembled; }

 private:
  WebPMux* m_mux;
  WebPData m_assembled;
};

// Returning 0 makes WebPEncode stop early, so a full disk ends the encoding at the first failed
// write.
int WriteToFile(const uint8_t* data, size_t size, const WebPPicture* picture) {
  FileWriter* writer = static_cast<FileWriter*>(picture->custom_ptr);
  writer->Write(data, size);
  return writer->Failure() == 0;
}

std::string EncodingError(const WebPPicture& picture) {
  switch (picture.error_code) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
    case VP8_ENC_ERROR_PARTITION_OVERFLOW:
      return "picture too large for lossy WebP at this quality";
    default: return "cannot encode WebP data (error " + std::to_string(picture.error_code) + ")";
  }
}

bool HasMetadata(const ImageMetadata* metadata) {
  return metadata != nullptr &&
         (!metadata->m_icc.empty() || !metadata->m_exif.empty() || !metadata->m_xmp.empty());
}

// An absent field counts as success and adds no chunk. The 1 makes the mux copy the bytes.
bool SetChunk(WebPMux* mux, const char* fourcc, const std::string& bytes) {
  if (bytes.empty()) return true;
  WebPData data;
  data.bytes = reinterpret_cast<const uint8_t*>(bytes.data());
  data.size = bytes.size();
  return WebPMuxSetChunk(mux, fourcc, &data, 1) == WEBP_MUX_OK;
}

// The encoded picture with the metadata chunks around it, written whole.
bool WriteWithMetadata(int fd, const WebPMemoryWriter& encoded, const ImageMetadata& metadata,
                       std::string* error) {
  Mux mux;
  WebPData image;
  image.bytes = encoded.mem;
  image.size = encoded.size;
  // The 0 means the picture is not copied: the mux points into `encoded`, which must outlive it.
  // The caller's MemoryOutput does.
  if (mux.Get() == nullptr || WebPMuxSetImage(mux.Get(), &image, 0) != WEBP_MUX_OK ||
      !SetChunk(mux.Get(), "ICCP", metadata.m_icc) ||
      !SetChunk(mux.Get(), "EXIF", metadata.m_exif) ||
      !SetChunk(mux.Get(), "XMP ", metadata.m_xmp) ||
      WebPMuxAssemble(mux.Get(), mux.Assembled()) != WEBP_MUX_OK) {
    *error = "out of memory";
    return false;
  }
  if (!WriteAll(fd, mux.Assembled()->bytes, mux.Assembled()->size)) {
    *error = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool WriteWebp(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
               unsigned int stride, const ImageMetadata* metadata, int quality,
               std::string* error) {
  // Checked before the casts to int below; a side of 16383 passes, 16384 is refused.
  if (width > kMaxSide || height > kMaxSide) {
    *error = "image too large for WebP (16383 pixels at most per side)";
    return false;
  }
  WebPConfig config;
  Picture picture;
  if (!WebPConfigInit(&config) || !picture.Ready()) {
    *error = "incompatible libwebp";
    return false;
  }
  config.quality = static_cast<float>(quality);
  picture.Get()->width = static_cast<int>(width);
  picture.Get()->height = static_cast<int>(height);
  // The import converts the pixels into the picture's own planes, so the encoder does not read
  // `rows` again.
  if (!WebPPictureImportBGR(picture.Get(), rows, static_cast<int>(stride))) {
    *error = "out of memory";
    return false;
  }
  if (HasMetadata(metadata)) {
    MemoryOutput encoded;
    picture.Get()->writer = WebPMemoryWrite;
    picture.Get()->custom_ptr = encoded.Get();
    if (!WebPEncode(&config, picture.Get())) {
      *error = EncodingError(*picture.Get());
      return false;
    }
    // The planes are no longer needed; freeing them here keeps them from adding to the encoded and
    // assembled copies. The free resets the picture, so the destructor's second call finds nothing
    // left.
    WebPPictureFree(picture.Get());
    return WriteWithMetadata(fd, *encoded.Get(), *metadata, error);
  }
  FileWriter writer(fd);
  picture.Get()->writer = WriteToFile;
  picture.Get()->custom_ptr = &writer;
  const bool encoded = WebPEncode(&config, picture.Get()) != 0;
  // Flushed and checked before `encoded`: a failed write also makes the encoder fail, and the
  // system's message tells more than the encoder's error number.
  if (!writer.Flush()) {
    *error = std::strerror(writer.Failure());
    return false;
  }
  if (!encoded) {
    *error = EncodingError(*picture.Get());
    return false;
  }
  return true;
}

}  // namespace kiv
