// JPEG through libjpeg, which takes blue-green-red rows and writes through
// a destination of ours straight to the file, a buffer at a time. With
// several threads the picture is encoded in strips of MCU rows, each into
// memory, joined with restart markers (JpegStrips.h).
#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "FileWriter.h"
#include "ImageEncoders.h"
#include "JpegLibrary.h"
#include "JpegMarkers.h"
#include "JpegStrips.h"
#include "OrderedStrips.h"

namespace kiv {

namespace {

const std::size_t kOutputSize = 1 << 18;
const int kRowBatch = 16;
// Strips: as many a thread, of at least as many bytes of the bitmap; the
// strips that may wait for their turn, a thread.
const unsigned int kStripsPerThread = 2;
const std::size_t kLeastStripBytes = std::size_t(1) << 18;
const unsigned int kStripsAheadPerThread = 2;
// The restart interval is a 16-bit count of MCUs.
const std::size_t kMostRestartMcus = 65535;
const unsigned int kMaxMarkerData = 65533;
const char kExifPrefix[] = "Exif\0";  // with its own NUL: 6 bytes

struct ErrorManager {
  jpeg_error_mgr m_base;
  std::jmp_buf m_jump;
  char m_message[JMSG_LENGTH_MAX];
};

struct Destination {
  jpeg_destination_mgr m_base;
  int m_fd;
  std::string* m_memory;  // when set, the output goes here rather than to m_fd
  unsigned char* m_buffer;
  int m_failure;
};

bool Hand(Destination* destination, std::size_t size) {
  if (destination->m_memory == nullptr) {
    if (WriteAll(destination->m_fd, destination->m_buffer, size)) return true;
    destination->m_failure = errno;
    return false;
  }
  try {
    destination->m_memory->append(reinterpret_cast<const char*>(destination->m_buffer), size);
  } catch (const std::bad_alloc&) {
    destination->m_failure = ENOMEM;
    return false;
  }
  return true;
}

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
  if (!Hand(destination, kOutputSize))
    (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  StartOutput(cinfo);
  return TRUE;
}

void EndOutput(j_compress_ptr cinfo) {
  Destination* destination = reinterpret_cast<Destination*>(cinfo->dest);
  if (!Hand(destination, kOutputSize - destination->m_base.free_in_buffer))
    (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
}

// The APP markers, prefixed and ready to write; empty ones are left out.
struct Markers {
  std::string m_exif;
  std::vector<std::string> m_xmp;
  const std::string* m_icc = nullptr;
  unsigned int m_density = 0;
};

// The rows one libjpeg run encodes: all of them, or a strip, which only
// the first one has the markers of.
struct Part {
  const unsigned char* m_rows;
  unsigned int m_height;
  unsigned int m_restartInterval;  // in MCUs; 0 for none
  bool m_markers;
};

// All of libjpeg's work, under one setjmp: nothing here has a destructor.
bool Compress(jpeg_compress_struct* cinfo, ErrorManager* errors, Destination* destination,
              const Part& part, unsigned int width, unsigned int stride, const Markers& markers,
              const JpegEncodeOptions& options) {
  if (setjmp(errors->m_jump)) return false;
  const unsigned char* rows = part.m_rows;
  const unsigned int height = part.m_height;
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
  cinfo->restart_interval = part.m_restartInterval;
  jpeg_start_compress(cinfo, TRUE);
  for (std::size_t i = 0; part.m_markers && i <= markers.m_xmp.size(); ++i) {
    const std::string& marker = i == 0 ? markers.m_exif : markers.m_xmp[i - 1];
    if (!marker.empty()) {
      jpeg_write_marker(cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(marker.data()),
                        static_cast<unsigned int>(marker.size()));
    }
  }
  if (part.m_markers && markers.m_icc != nullptr && !markers.m_icc->empty()) {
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

// One libjpeg run into the file `fd`, or into *memory when that is set.
bool Encode(int fd, std::string* memory, const Part& part, unsigned int width, unsigned int stride,
            const Markers& markers, const JpegEncodeOptions& options, std::string* error) {
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kOutputSize]);
  if (!buffer) {
    *error = "out of memory";
    return false;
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
  destination.m_memory = memory;
  destination.m_buffer = buffer.get();
  destination.m_failure = 0;
  const bool ok = Compress(&cinfo, &errors, &destination, part, width, stride, markers, options);
  jpeg_destroy_compress(&cinfo);
  if (!ok) {
    *error = destination.m_failure != 0 ? std::strerror(destination.m_failure) : errors.m_message;
  }
  return ok;
}

// How a picture is cut into strips: each of m_mcuRows rows of MCUs (the
// last one may be shorter), each of m_intervalsPerStrip restart intervals of
// m_interval MCUs.
struct StripPlan {
  std::size_t m_strips = 1;
  unsigned int m_mcuHeight = 8;
  unsigned int m_mcuRows = 0;
  unsigned int m_interval = 0;
  std::size_t m_intervalsPerStrip = 1;
};

// kStripsPerThread strips a thread, each of at least kLeastStripBytes of
// the bitmap (else one strip, the file of one run, without restart
// markers); a strip one restart interval where the interval's 16-bit count
// of MCUs allows, else a whole number of the longest intervals that fit.
StripPlan PlanStrips(unsigned int width, unsigned int height, unsigned int threads,
                     const JpegEncodeOptions& options) {
  StripPlan plan;
  const unsigned int mcuSide = options.m_subsample420 ? 16 : 8;
  plan.m_mcuHeight = mcuSide;
  const std::size_t mcusPerRow = (std::size_t(width) + mcuSide - 1) / mcuSide;
  const std::size_t mcuRows = (std::size_t(height) + mcuSide - 1) / mcuSide;
  const std::size_t mcuRowBytes = std::size_t(width) * 3 * mcuSide;
  const std::size_t least = std::max<std::size_t>(1, kLeastStripBytes / mcuRowBytes);
  if (threads <= 1 || mcuRows < 2 * least) return plan;
  std::size_t rowsPerStrip =
      (mcuRows + threads * kStripsPerThread - 1) / (std::size_t(threads) * kStripsPerThread);
  rowsPerStrip = std::max(rowsPerStrip, least);
  const std::size_t intervalRows =
      std::max<std::size_t>(1, std::min(rowsPerStrip, kMostRestartMcus / mcusPerRow));
  plan.m_intervalsPerStrip = (rowsPerStrip + intervalRows - 1) / intervalRows;
  rowsPerStrip = plan.m_intervalsPerStrip * intervalRows;
  plan.m_mcuRows = static_cast<unsigned int>(rowsPerStrip);
  plan.m_interval = static_cast<unsigned int>(intervalRows * mcusPerRow);
  plan.m_strips = (mcuRows + rowsPerStrip - 1) / rowsPerStrip;
  return plan;
}

}  // namespace

bool WriteJpeg(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
               unsigned int stride, const ImageMetadata* metadata, const JpegEncodeOptions& options,
               std::string* error) {
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
    *error = "image too large for JPEG (65500 pixels at most per side)";
    return false;
  }
  Markers markers;
  if (metadata != nullptr) {
    markers.m_exif = Marker(kExifPrefix, sizeof kExifPrefix, metadata->m_exif);
    markers.m_xmp = XmpMarkers(metadata->m_xmp);
    // APP2 chunks are numbered in one byte: 255 of them at most.
    if (metadata->m_icc.size() <= kMaxJpegIccBytes) markers.m_icc = &metadata->m_icc;
    markers.m_density = metadata->m_density;
  }
  const unsigned int threads = EncoderThreads(options.m_threads);
  const StripPlan plan = PlanStrips(width, height, threads, options);
  if (plan.m_strips <= 1) {
    const Part whole = {rows, height, 0, true};
    return Encode(fd, nullptr, whole, width, stride, markers, options, error);
  }
  std::vector<std::string> strips(plan.m_strips);
  std::vector<std::string> failures(plan.m_strips);
  const unsigned int stripRows = plan.m_mcuRows * plan.m_mcuHeight;
  const auto make = [&](std::size_t s) {
    const unsigned int first = static_cast<unsigned int>(s) * stripRows;
    const Part part = {rows + std::size_t(first) * stride, std::min(stripRows, height - first),
                       plan.m_interval, s == 0};
    return Encode(-1, &strips[s], part, width, stride, markers, options, &failures[s]);
  };
  std::string header;
  int failure = 0;
  const auto take = [&](std::size_t s) {
    JpegStripData where;
    if (!FindJpegStripData(strips[s], &where)) {
      failures[s] = "unexpected output of the JPEG library";
      return false;
    }
    std::string& strip = strips[s];
    const std::size_t before = s * plan.m_intervalsPerStrip;
    const unsigned char restart =
        RenumberJpegRestarts(&strip, where.m_headerEnd, where.m_dataEnd, before);
    bool ok;
    if (s == 0) {
      header.assign(strip, 0, where.m_headerEnd);
      if (!SetJpegHeight(&header, height)) {
        failures[s] = "unexpected output of the JPEG library";
        return false;
      }
      ok = WriteAll(fd, header.data(), header.size());
    } else {
      const unsigned char marker[2] = {0xFF, restart};
      ok = WriteAll(fd, marker, 2);
    }
    ok = ok && WriteAll(fd, strip.data() + where.m_headerEnd, where.m_dataEnd - where.m_headerEnd);
    if (ok && s + 1 == strips.size()) {
      const unsigned char end[2] = {0xFF, 0xD9};
      ok = WriteAll(fd, end, 2);
    }
    if (!ok) failure = errno;
    std::string().swap(strip);
    return ok;
  };
  if (RunOrderedStrips(plan.m_strips, threads, threads * kStripsAheadPerThread, make, take,
                       nullptr))
    return true;
  if (failure != 0) {
    *error = std::strerror(failure);
    return false;
  }
  for (const std::string& message : failures)
    if (!message.empty()) {
      *error = message;
      return false;
    }
  *error = "out of memory";
  return false;
}

}  // namespace kiv
