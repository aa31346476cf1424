// WebP, lossy and lossless, through libwebp, which decodes straight into
// blue-green-red rows; its RIFF chunks of metadata through libwebpdemux.
// The decoder needs the whole file in memory; a file is read into memory
// only once its header has shown that the picture fits the cap.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ImageCodecs.h"
#include <kiv/ExifBlock.h>

namespace kiv {

namespace {

// Enough for the RIFF header and the first chunk's, which give the size.
const std::size_t kHeaderBytes = 64;
const unsigned char kExifPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};

std::uint32_t Little24(const unsigned char* bytes) {
  return bytes[0] | bytes[1] << 8 | std::uint32_t(bytes[2]) << 16;
}

class Demuxer {
 public:
  explicit Demuxer(const WebPData& data) : m_demux(WebPDemux(&data)) {}
  ~Demuxer() { WebPDemuxDelete(m_demux); }
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;

  // The payload of the first chunk named `fourcc`; empty when there is none
  // or when it is larger than *budget, which it is taken from.
  std::string Chunk(const char* fourcc, std::uint64_t* budget) const {
    std::string payload;
    WebPChunkIterator chunk;
    if (m_demux != nullptr && WebPDemuxGetChunk(m_demux, fourcc, 1, &chunk)) {
      if (chunk.chunk.size <= *budget) {
        payload.assign(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size);
        *budget -= chunk.chunk.size;
      }
      WebPDemuxReleaseChunkIterator(&chunk);
    }
    return payload;
  }

 private:
  WebPDemuxer* m_demux;
};

// The metadata's copies count against the memory cap beside the bitmap and
// the file held whole: `budget` is what they leave; a chunk that would pass
// it is dropped.
void CollectMetadata(const unsigned char* data, std::size_t size, std::uint64_t budget,
                     ImageMetadata* metadata) {
  const WebPData whole = {data, size};
  const Demuxer demuxer(whole);
  metadata->m_exif = demuxer.Chunk("EXIF", &budget);
  metadata->m_xmp = demuxer.Chunk("XMP ", &budget);
  metadata->m_icc = demuxer.Chunk("ICCP", &budget);
  // Some writers keep the JPEG marker's prefix in the chunk.
  if (metadata->m_exif.compare(0, sizeof kExifPrefix, reinterpret_cast<const char*>(kExifPrefix),
                               sizeof kExifPrefix) == 0) {
    metadata->m_exif.erase(0, sizeof kExifPrefix);
  }
  metadata->m_density = ExifPpi(metadata->m_exif);
}

std::string StatusMessage(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_NOT_ENOUGH_DATA: return "truncated WebP data";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported WebP kind (animation)";
    default: return "corrupt WebP data";
  }
}

}  // namespace

BitmapBuffer* DecodeWebp(ImageSource& source, ImageMetadata* metadata, std::string* error) {
  unsigned char header[kHeaderBytes];
  const std::size_t headerLength = source.Read(header, sizeof header);
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(header, headerLength, &features);
  std::uint64_t width = features.width;
  std::uint64_t height = features.height;
  // A file of mixed or unknown kind is counted as lossless, the larger.
  bool lossless = features.format != 1;
  if (status == VP8_STATUS_NOT_ENOUGH_DATA && headerLength >= 30 &&
      std::memcmp(header + 12, "VP8X", 4) == 0) {
    // Chunks before the picture's own (a profile, say) hide its kind.
    width = Little24(header + 24) + 1;
    height = Little24(header + 27) + 1;
    lossless = true;
    status = VP8_STATUS_OK;
  } else if (status == VP8_STATUS_OK && features.has_animation) {
    status = VP8_STATUS_UNSUPPORTED_FEATURE;
  }
  if (status != VP8_STATUS_OK) {
    *error = StatusMessage(status);
    return nullptr;
  }
  // The file itself, and a 32-bit word a pixel in the lossless decoder.
  const std::uint64_t working = source.Size() + (lossless ? width * height * 4 : width * height);
  if (!FitsMemoryCap(width, height, working)) {
    *error = "image too large";
    return nullptr;
  }
  std::vector<unsigned char> copy;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  source.Seek(0);
  data = source.Next(static_cast<std::size_t>(source.Size()), &size);
  if (size < source.Size()) {
    // A file comes a block at a time.
    copy.resize(static_cast<std::size_t>(source.Size()));
    source.Seek(0);
    size = source.Read(copy.data(), copy.size());
    data = copy.data();
  }
  std::unique_ptr<BitmapBuffer> bitmap(NewRgbBitmap(width, height, error));
  if (!bitmap) return nullptr;
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) {
    *error = "out of memory";
    return nullptr;
  }
  unsigned char* rows = bitmap->Lock(0, bitmap->Height());
  config.output.colorspace = MODE_BGR;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = rows;
  config.output.u.RGBA.stride = static_cast<int>(bitmap->Stride());
  config.output.u.RGBA.size = bitmap->ByteSize();
  status = WebPDecode(data, size, &config);
  WebPFreeDecBuffer(&config.output);
  bitmap->Unlock(rows);
  if (status == VP8_STATUS_OK && (config.output.width != static_cast<int>(width) ||
                                  config.output.height != static_cast<int>(height))) {
    status = VP8_STATUS_BITSTREAM_ERROR;
  }
  if (status != VP8_STATUS_OK) {
    *error = StatusMessage(status);
    return nullptr;
  }
  const std::uint64_t held = std::uint64_t(bitmap->Stride()) * bitmap->Height() + size;
  CollectMetadata(data, size, held < kMaxBitmapBytes ? kMaxBitmapBytes - held : 0, metadata);
  return bitmap.release();
}

}  // namespace kiv
