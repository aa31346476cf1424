// JPEG through libjpeg, which takes blue-green-red rows and writes through
// a destination of ours straight to the file, a buffer at a time.
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "FileWriter.h"
#include "ImageEncoders.h"

namespace kiv {

namespace {

const std::size_t kOutputSize = 1 << 18;
const int kRowBatch = 16;
const unsigned int kMaxMarkerData = 65533;
const std::size_t kMaxIccBytes = std::size_t(255) * (kMaxMarkerData - 14);
const char kExifPrefix[] = "Exif\0";                       // with its own NUL: 6 bytes
const char kXmpPrefix[] = "http://ns.adobe.com/xap/1.0/";  // with its own NUL: 29 bytes

struct ErrorManager {
  jpeg_error_mgr m_base;
  std::jmp_buf m_jump;
  char m_message[JMSG_LENGTH_MAX];
};

struct Destination {
  jpeg_destination_mgr m_base;
  int m_fd;
  unsigned char* m_buffer;
  int m_failure;
};

void ExitOnError(j_common_ptr cinfo) {
  ErrorManager* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->m_message);
  std::longjmp(errors->m_jump, 1);
}

void IgnoreMessage(j_common_ptr) {}

void StartOutput(j_compress_ptr cinfo) {
  Destination* destination = reinterpret_cast<Destination*>(cinfo->dest);
  destination->m_base.next_output_byte = destination->m_buffer;
  destination->m_base.free_in_buffer = kOutputSize;
}

boolean EmptyOutput(j_compress_ptr cinfo) {
  Destination* destination = reinterpret_cast<Destination*>(cinfo->dest);
  if (!WriteAll(destination->m_fd, destination->m_buffer, kOutputSize)) {
    destination->m_failure = errno;
    (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  }
  StartOutput(cinfo);
  return TRUE;
}

void EndOutput(j_compress_ptr cinfo) {
  Destination* destination = reinterpret_cast<Destination*>(cinfo->dest);
  const std::size_t used = kOutputSize - destination->m_base.free_in_buffer;
  if (!WriteAll(destination->m_fd, destination->m_buffer, used)) {
    destination->m_failure = errno;
    (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  }
}

// The APP markers, prefixed and ready to write; empty ones are left out.
struct Markers {
  std::string m_exif;
  std::string m_xmp;
  const std::string* m_icc = nullptr;
  unsigned int m_density = 0;
};

// All of libjpeg's work, under one setjmp: nothing here has a destructor.
bool Compress(jpeg_compress_struct* cinfo, ErrorManager* errors, Destination* destination,
              const unsigned char* rows, unsigned int width, unsigned int height,
              unsigned int stride, const Markers& markers, const JpegEncodeOptions& options) {
  if (setjmp(errors->m_jump)) return false;
  jpeg_create_compress(cinfo);
  cinfo->dest = &destination->m_base;
  cinfo->image_width = width;
  cinfo->image_height = height;
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, options.m_quality, TRUE);
  const int factor = options.m_subsample420 ? 2 : 1;
  cinfo->comp_info[0].h_samp_factor = factor;
  cinfo->comp_info[0].v_samp_factor = factor;
  if (markers.m_density > 0 && markers.m_density <= 65535) {
    cinfo->density_unit = 1;  // dots per inch
    cinfo->X_density = static_cast<UINT16>(markers.m_density);
    cinfo->Y_density = static_cast<UINT16>(markers.m_density);
  }
  jpeg_start_compress(cinfo, TRUE);
  const std::string* app1[] = {&markers.m_exif, &markers.m_xmp};
  for (const std::string* marker : app1) {
    if (!marker->empty()) {
      jpeg_write_marker(cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(marker->data()),
                        static_cast<unsigned int>(marker->size()));
    }
  }
  if (markers.m_icc != nullptr && !markers.m_icc->empty()) {
    jpeg_write_icc_profile(cinfo, reinterpret_cast<const JOCTET*>(markers.m_icc->data()),
                           static_cast<unsigned int>(markers.m_icc->size()));
  }
  JSAMPROW batch[kRowBatch];
  while (cinfo->next_scanline < height) {
    JDIMENSION count = 0;
    for (; count < kRowBatch && cinfo->next_scanline + count < height; ++count) {
      batch[count] = const_cast<JSAMPROW>(
          rows + static_cast<std::size_t>(cinfo->next_scanline + count) * stride);
    }
    jpeg_write_scanlines(cinfo, batch, count);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

// `prefix` with its terminating NUL, then `data`; empty when there is no
// data or the marker could not hold it.
std::string Marker(const char* prefix, std::size_t prefixSize, const std::string& data) {
  if (data.empty() || prefixSize + data.size() > kMaxMarkerData) return std::string();
  std::string marker(prefix, prefixSize);
  marker += data;
  return marker;
}

}  // namespace

bool WriteJpeg(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
               unsigned int stride, const ImageMetadata* metadata, const JpegEncodeOptions& options,
               std::string* error) {
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
    *error = "image too large for JPEG (65500 pixels at most per side)";
    return false;
  }
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kOutputSize]);
  if (!buffer) {
    *error = "out of memory";
    return false;
  }
  Markers markers;
  if (metadata != nullptr) {
    markers.m_exif = Marker(kExifPrefix, sizeof kExifPrefix, metadata->m_exif);
    markers.m_xmp = Marker(kXmpPrefix, sizeof kXmpPrefix, metadata->m_xmp);
    // APP2 chunks are numbered in one byte: 255 of them at most.
    if (metadata->m_icc.size() <= kMaxIccBytes) markers.m_icc = &metadata->m_icc;
    markers.m_density = metadata->m_density;
  }
  jpeg_compress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  ErrorManager errors;
  cinfo.err = jpeg_std_error(&errors.m_base);
  errors.m_base.error_exit = ExitOnError;
  errors.m_base.output_message = IgnoreMessage;
  errors.m_message[0] = '\0';
  Destination destination;
  destination.m_base.init_destination = StartOutput;
  destination.m_base.empty_output_buffer = EmptyOutput;
  destination.m_base.term_destination = EndOutput;
  destination.m_fd = fd;
  destination.m_buffer = buffer.get();
  destination.m_failure = 0;
  const bool ok =
      Compress(&cinfo, &errors, &destination, rows, width, height, stride, markers, options);
  jpeg_destroy_compress(&cinfo);
  if (!ok) {
    *error = destination.m_failure != 0 ? std::strerror(destination.m_failure) : errors.m_message;
  }
  return ok;
}

}  // namespace kiv
