// The encoders of each file kind SaveImageFile writes besides PNG
// (PngEncoder.h). Each takes the rows of a non-empty format-3 bitmap (bytes
// blue, green, red), `stride` bytes apart, writes the whole file to `fd` as
// it goes, and says why it failed in *error. `metadata` (nullable) is written where the format
// keeps it.
#ifndef KIV_IMAGEFILE_IMAGEENCODERS_H
#define KIV_IMAGEFILE_IMAGEENCODERS_H

#include <string>

#include <kiv/ImageMetadata.h>

namespace kiv {

struct JpegEncodeOptions {
  int m_quality = 92;           // 1..100
  bool m_subsample420 = false;  // else every chroma sample is kept (4:4:4)
  // 0: as EncoderThreads says. With more than one, a picture large enough
  // is encoded in strips joined by restart markers (the same pixels).
  unsigned int m_threads = 0;
};

bool WriteJpeg(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
               unsigned int stride, const ImageMetadata* metadata, const JpegEncodeOptions& options,
               std::string* error);

// Deflate at `level` 0..9, with the horizontal predictor.
bool WriteTiff(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
               unsigned int stride, const ImageMetadata* metadata, int level, std::string* error);

// Lossy at `quality` 1..100.
bool WriteWebp(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
               unsigned int stride, const ImageMetadata* metadata, int quality, std::string* error);

// What the HEIF and JPEG XL encoders are asked for.
struct PhotoEncodeOptions {
  enum Codec { kHevc, kAv1, kJpegXl };
  Codec m_codec = kHevc;       // HEIF's: HEVC (HEIC) or AV1 (AVIF)
  int m_quality = 92;          // 1..100, as for JPEG
  bool m_lossless = false;     // the exact pixels, where the encoder can
  unsigned int m_threads = 1;  // as EncoderThreads gives them
};

// HEIC or AVIF, as options.m_codec says, through libheif.
bool WriteHeif(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
               unsigned int stride, const ImageMetadata* metadata,
               const PhotoEncodeOptions& options, std::string* error);

bool WriteJxl(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
              unsigned int stride, const ImageMetadata* metadata, const PhotoEncodeOptions& options,
              std::string* error);

// Whether libjxl writes `icc` so that it reads it back: some profiles it
// takes (long runs of zeros in a large tag) it writes as data it then
// calls corrupt.
bool JxlKeepsProfile(const std::string& icc);

// Binary PPM (P6, maxval 255); it keeps no metadata.
bool WritePpm(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
              unsigned int stride, std::string* error);

}  // namespace kiv

#endif
