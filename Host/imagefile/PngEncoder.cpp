#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "OrderedStrips.h"
#include <kiv/PngEncoder.h>
#include <kiv/PngRowFilter.h>
#include <kiv/WriteAll.h>

namespace kiv {

namespace {

const unsigned int kBytesPerPixel = 3;
// Compressed data per IDAT chunk.
const std::size_t kIdatBytes = std::size_t(1) << 18;
// Strips per thread, so that a thread that finishes early takes another.
const unsigned int kStripsPerThread = 2;
// Filtered bytes a strip holds: at least the first, below which a thread
// saves less than it costs, and at most the second, so that the strips in
// flight stay a fixed amount whatever the picture.
const std::size_t kLeastStripBytes = std::size_t(1) << 18;
const std::size_t kMostStripBytes = std::size_t(2) << 20;
// Strips finished or in work ahead of the one being written, per thread.
const unsigned int kStripsAheadPerThread = 2;
const uInt kWindowBytes = 32768;
const std::uint32_t kLargestChunk = 0x7fffffffu;

void PutBigEndian(std::uint32_t value, unsigned char* out) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

// Chunks to a file descriptor; the first failed write is kept in errno terms.
class ChunkWriter {
 public:
  explicit ChunkWriter(int fd) : m_fd(fd) {}

  bool Bytes(const void* data, std::size_t size) {
    if (WriteAll(m_fd, data, size)) return true;
    m_error = errno;
    return false;
  }

  bool Chunk(const char* type, const unsigned char* data, std::size_t size) {
    unsigned char head[8];
    PutBigEndian(static_cast<std::uint32_t>(size), head);
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0L, head + 4, 4);
    // crc32 takes at most a uInt at a time.
    for (std::size_t done = 0; done < size;) {
      const uInt step = static_cast<uInt>(std::min<std::size_t>(size - done, 1u << 30));
      crc = crc32(crc, data + done, step);
      done += step;
    }
    unsigned char tail[4];
    PutBigEndian(static_cast<std::uint32_t>(crc), tail);
    return Bytes(head, sizeof head) && (size == 0 || Bytes(data, size)) && Bytes(tail, 4);
  }

  bool Chunk(const char* type, const std::string& data) {
    return Chunk(type, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  }

  // The zlib stream, cut into IDAT chunks as it comes.
  bool Idat(const unsigned char* data, std::size_t size) {
    m_idat.insert(m_idat.end(), data, data + size);
    std::size_t done = 0;
    for (; m_idat.size() - done >= kIdatBytes; done += kIdatBytes)
      if (!Chunk("IDAT", m_idat.data() + done, kIdatBytes)) return false;
    m_idat.erase(m_idat.begin(), m_idat.begin() + static_cast<std::ptrdiff_t>(done));
    return true;
  }

  bool EndIdat() { return m_idat.empty() || Chunk("IDAT", m_idat.data(), m_idat.size()); }

  int Error() const { return m_error; }

 private:
  int m_fd;
  int m_error = 0;
  std::vector<unsigned char> m_idat;
};

// The filtered rows of the picture: each row in red-green-blue order behind
// its filter byte, as PngRowFilter.h chooses it.
class RowFilter {
 public:
  RowFilter(const unsigned char* rows, unsigned int width, unsigned int stride)
      : m_rows(rows),
        m_stride(stride),
        m_bytes(std::size_t(width) * kBytesPerPixel),
        m_filter(ChosenPngRowFilter()),
        m_previous(m_bytes, 0),
        m_current(m_bytes),
        m_filtered(m_bytes + 1) {}

  // Filters row `y`, after row y - 1 (or the start of the picture).
  const unsigned char* Filter(unsigned int y) {
    if (y == 0)
      std::fill(m_previous.begin(), m_previous.end(), 0);
    else if (y != m_next)
      ToRgb(y - 1, m_previous.data());
    ToRgb(y, m_current.data());
    m_next = y + 1;
    m_filter(m_current.data(), m_previous.data(), m_bytes, m_filtered.data());
    m_previous.swap(m_current);
    return m_filtered.data();
  }

  std::size_t FilteredBytes() const { return m_bytes + 1; }

 private:
  void ToRgb(unsigned int y, unsigned char* rgb) const {
    const unsigned char* in = m_rows + std::size_t(y) * m_stride;
    for (std::size_t i = 0; i < m_bytes; i += kBytesPerPixel) {
      rgb[i] = in[i + 2];
      rgb[i + 1] = in[i + 1];
      rgb[i + 2] = in[i];
    }
  }

  const unsigned char* m_rows;
  std::size_t m_stride;
  std::size_t m_bytes;
  PngRowFilterFn m_filter;
  unsigned int m_next = 0;
  std::vector<unsigned char> m_previous;
  std::vector<unsigned char> m_current;
  std::vector<unsigned char> m_filtered;
};

// Where compressed bytes go.
class Sink {
 public:
  virtual bool Take(const unsigned char* data, std::size_t size) = 0;

 protected:
  ~Sink() = default;
};

class IdatSink : public Sink {
 public:
  explicit IdatSink(ChunkWriter* writer) : m_writer(writer) {}
  bool Take(const unsigned char* data, std::size_t size) override {
    return m_writer->Idat(data, size);
  }

 private:
  ChunkWriter* m_writer;
};

// Compressed data kept until its turn to be written, in blocks, so that
// growing it never copies it nor holds twice its size.
class MemorySink : public Sink {
 public:
  bool Take(const unsigned char* data, std::size_t size) override {
    while (size > 0) {
      if (m_blocks.empty() || m_blocks.back().size() == kBlockBytes) {
        m_blocks.emplace_back();
        m_blocks.back().reserve(kBlockBytes);
      }
      std::vector<unsigned char>& block = m_blocks.back();
      const std::size_t step = std::min(size, kBlockBytes - block.size());
      block.insert(block.end(), data, data + step);
      data += step;
      size -= step;
    }
    return true;
  }
  // Hands the data to `writer` and frees it.
  bool WriteTo(ChunkWriter* writer) {
    bool ok = true;
    for (std::size_t b = 0; b < m_blocks.size() && ok; ++b) {
      ok = writer->Idat(m_blocks[b].data(), m_blocks[b].size());
      std::vector<unsigned char>().swap(m_blocks[b]);
    }
    m_blocks.clear();
    return ok;
  }

 private:
  static const std::size_t kBlockBytes = kIdatBytes;
  std::vector<std::vector<unsigned char>> m_blocks;
};

struct Picture {
  const unsigned char* rows;
  unsigned int width;
  unsigned int height;
  unsigned int stride;
  int level;
};

enum Outcome { DONE, NO_MEMORY, WRITE_FAILED };

// A raw deflate stream, ended on every way out.
class RawDeflate {
 public:
  explicit RawDeflate(int level) {
    std::memset(&m_stream, 0, sizeof m_stream);
    // Filtered rows are mostly small values: Z_FILTERED makes photos 0.4 to
    // 2 % smaller than the default strategy, in the same time.
    m_ready = deflateInit2(&m_stream, level, Z_DEFLATED, -15, 8, Z_FILTERED) == Z_OK;
  }
  ~RawDeflate() {
    if (m_ready) deflateEnd(&m_stream);
  }
  RawDeflate(const RawDeflate&) = delete;
  RawDeflate& operator=(const RawDeflate&) = delete;
  bool Ready() const { return m_ready; }
  z_stream* Get() { return &m_stream; }

 private:
  z_stream m_stream;
  bool m_ready;
};

// Rows [first, first + count) as raw deflate data to `sink`, primed with the
// filtered bytes just before `first` as a dictionary; finished when `last`,
// else ending on a full flush so that the next strip's data can follow.
// `adler` gets the Adler-32 of the filtered rows.
Outcome CompressRows(const Picture& picture, unsigned int first, unsigned int count, bool last,
                     Sink* sink, uLong* adler) {
  RowFilter filter(picture.rows, picture.width, picture.stride);
  RawDeflate deflater(picture.level);
  if (!deflater.Ready()) return NO_MEMORY;
  z_stream& stream = *deflater.Get();
  const std::size_t rowBytes = filter.FilteredBytes();
  Outcome outcome = DONE;
  if (first > 0) {
    // The window the one stream would have had here.
    const unsigned int before = static_cast<unsigned int>(
        std::min<std::size_t>(first, (kWindowBytes + rowBytes - 1) / rowBytes));
    std::vector<unsigned char> window;
    for (unsigned int y = first - before; y < first; ++y) {
      const unsigned char* row = filter.Filter(y);
      window.insert(window.end(), row, row + rowBytes);
    }
    const std::size_t keep = std::min<std::size_t>(window.size(), kWindowBytes);
    deflateSetDictionary(&stream, window.data() + window.size() - keep, static_cast<uInt>(keep));
  }
  unsigned char out[1 << 16];
  uLong sum = adler32(0L, Z_NULL, 0);
  for (unsigned int k = 0; k <= count && outcome == DONE; ++k) {
    const bool end = k == count;
    const unsigned char* row = end ? nullptr : filter.Filter(first + k);
    if (!end) sum = adler32(sum, row, static_cast<uInt>(rowBytes));
    stream.next_in = const_cast<unsigned char*>(row);
    stream.avail_in = end ? 0 : static_cast<uInt>(rowBytes);
    const int flush = !end ? Z_NO_FLUSH : last ? Z_FINISH : Z_FULL_FLUSH;
    int status;
    do {
      stream.next_out = out;
      stream.avail_out = sizeof out;
      status = deflate(&stream, flush);
      const std::size_t made = sizeof out - stream.avail_out;
      if (made > 0 && !sink->Take(out, made)) {
        outcome = WRITE_FAILED;
        break;
      }
    } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
  }
  *adler = sum;
  return outcome;
}

// Rows a strip holds for `threads` threads: kStripsPerThread strips each
// when that keeps them within the bounds, the whole picture when a second
// strip would be too small to pay.
unsigned int StripRows(unsigned int width, unsigned int height, unsigned int threads) {
  const std::size_t rowBytes = std::size_t(width) * kBytesPerPixel + 1;
  const std::size_t least = std::max<std::size_t>(1, kLeastStripBytes / rowBytes);
  const std::size_t most = std::max<std::size_t>(1, kMostStripBytes / rowBytes);
  if (threads <= 1 || height < 2 * least) return height;
  const std::size_t even = (std::size_t(height) + threads * kStripsPerThread - 1) /
                           (std::size_t(threads) * kStripsPerThread);
  return static_cast<unsigned int>(std::min<std::size_t>(std::max(even, least), most));
}

// The picture's filtered rows held whole and compressed by libdeflate in
// one call: 3.5 times zlib's speed at the same level on photographs, for
// 0.3 % more bytes. It cannot stream, so the filtered rows take as much
// memory as the bitmap (no more than reading the same picture took); false
// when that cannot be had, leaving the stream to zlib.
bool CompressWhole(const Picture& picture, ChunkWriter* writer, uLong* adler, Outcome* outcome) {
  RowFilter filter(picture.rows, picture.width, picture.stride);
  const std::size_t rowBytes = filter.FilteredBytes();
  const std::size_t size = rowBytes * picture.height;
  std::unique_ptr<unsigned char[]> filtered(new (std::nothrow) unsigned char[size]);
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(picture.level);
  const std::size_t bound =
      compressor == nullptr ? 0 : libdeflate_deflate_compress_bound(compressor, size);
  std::unique_ptr<unsigned char[]> packed(bound == 0 ? nullptr
                                                     : new (std::nothrow) unsigned char[bound]);
  if (!filtered || !packed) {
    libdeflate_free_compressor(compressor);
    return false;
  }
  for (unsigned int y = 0; y < picture.height; ++y)
    std::memcpy(filtered.get() + std::size_t(y) * rowBytes, filter.Filter(y), rowBytes);
  const std::size_t made =
      libdeflate_deflate_compress(compressor, filtered.get(), size, packed.get(), bound);
  libdeflate_free_compressor(compressor);
  if (made == 0) return false;
  *adler = libdeflate_adler32(1, filtered.get(), size);
  filtered.reset();
  *outcome = writer->Idat(packed.get(), made) ? DONE : WRITE_FAILED;
  return true;
}

// The zlib stream of the picture in one stream.
Outcome CompressOneStream(const Picture& picture, ChunkWriter* writer, uLong* adler) {
  Outcome outcome = DONE;
  if (CompressWhole(picture, writer, adler, &outcome)) return outcome;
  IdatSink sink(writer);
  return CompressRows(picture, 0, picture.height, true, &sink, adler);
}

// A strip's compressed data, kept until its turn to be written.
struct Strip {
  unsigned int first = 0;
  unsigned int count = 0;
  MemorySink data;
  uLong adler = 0;
  Outcome outcome = DONE;
};

Outcome CompressStrips(const Picture& picture, unsigned int threads, unsigned int rows,
                       ChunkWriter* writer, uLong* adler, PngEncodeReport* report) {
  std::vector<Strip> strips((picture.height + rows - 1) / rows);
  for (std::size_t s = 0; s < strips.size(); ++s) {
    strips[s].first = static_cast<unsigned int>(s) * rows;
    strips[s].count = std::min(picture.height - strips[s].first, rows);
  }
  const z_off_t rowBytes = static_cast<z_off_t>(std::size_t(picture.width) * kBytesPerPixel + 1);
  Outcome written = DONE;
  const auto make = [&](std::size_t s) {
    Strip& strip = strips[s];
    strip.outcome = NO_MEMORY;  // what stays if the compression throws
    strip.outcome = CompressRows(picture, strip.first, strip.count, s + 1 == strips.size(),
                                 &strip.data, &strip.adler);
    return strip.outcome == DONE;
  };
  const auto take = [&](std::size_t s) {
    Strip& strip = strips[s];
    if (!strip.data.WriteTo(writer)) {
      written = WRITE_FAILED;
      return false;
    }
    *adler = s == 0 ? strip.adler : adler32_combine(*adler, strip.adler, strip.count * rowBytes);
    return true;
  };
  OrderedStripsReport run;
  const bool ok =
      RunOrderedStrips(strips.size(), threads, threads * kStripsAheadPerThread, make, take, &run);
  if (report != nullptr) {
    report->m_threads = std::max(run.m_threads, 1u);
    report->m_strips = strips.size();
    report->m_stripRows = rows;
    report->m_mostStripsAhead = run.m_mostAhead;
  }
  if (ok) return DONE;
  if (written != DONE) return written;
  // The first strip that failed says why.
  for (const Strip& strip : strips)
    if (strip.outcome != DONE) return strip.outcome;
  return NO_MEMORY;
}

std::string SystemMessage(int code) { return std::string("write failed: ") + std::strerror(code); }

// The metadata chunks, each where a reader looks for it: before IDAT.
bool WriteMetadata(const ImageMetadata& metadata, int level, ChunkWriter* writer,
                   std::string* error) {
  if (metadata.m_density > 0) {
    // Pixels per metre, rounded; a density beyond the field is left out.
    const std::uint64_t perMetre = (std::uint64_t(metadata.m_density) * 10000 + 127) / 254;
    if (perMetre <= kLargestChunk) {
      unsigned char phys[9];
      PutBigEndian(static_cast<std::uint32_t>(perMetre), phys);
      PutBigEndian(static_cast<std::uint32_t>(perMetre), phys + 4);
      phys[8] = 1;
      if (!writer->Chunk("pHYs", phys, sizeof phys)) return false;
    }
  }
  const std::size_t room = kLargestChunk - 100;
  if (metadata.m_icc.size() > room / 2 || metadata.m_exif.size() > room ||
      metadata.m_xmp.size() > room) {
    *error = "metadata too large for a PNG chunk";
    return false;
  }
  if (!metadata.m_icc.empty()) {
    const char name[] = "ICC profile";
    uLongf packed = compressBound(static_cast<uLong>(metadata.m_icc.size()));
    std::vector<unsigned char> iccp(sizeof name + 1 + packed);
    std::memcpy(iccp.data(), name, sizeof name);  // the name and its terminating zero
    iccp[sizeof name] = 0;                        // compression method: zlib
    if (compress2(iccp.data() + sizeof name + 1, &packed,
                  reinterpret_cast<const Bytef*>(metadata.m_icc.data()),
                  static_cast<uLong>(metadata.m_icc.size()), level) != Z_OK) {
      *error = "cannot compress the ICC profile";
      return false;
    }
    if (!writer->Chunk("iCCP", iccp.data(), sizeof name + 1 + packed)) return false;
  }
  if (!metadata.m_exif.empty() && !writer->Chunk("eXIf", metadata.m_exif)) return false;
  if (!metadata.m_xmp.empty()) {
    // Keyword, then uncompressed, no language tag, no translated keyword.
    std::string itxt("XML:com.adobe.xmp");
    itxt.append(5, '\0');
    itxt += metadata.m_xmp;
    if (!writer->Chunk("iTXt", itxt)) return false;
  }
  return true;
}

}  // namespace

bool WritePng(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
              unsigned int stride, const ImageMetadata* metadata, const PngEncodeOptions& options,
              std::string* error, PngEncodeReport* report) {
  if (report != nullptr) *report = PngEncodeReport();
  if (width == 0 || height == 0 || width > kLargestChunk || height > kLargestChunk ||
      std::uint64_t(width) * kBytesPerPixel > stride) {
    *error = "cannot write a PNG of this size";
    return false;
  }
  if (options.m_level < 0 || options.m_level > 9) {
    *error = "PNG compression level must be 0..9";
    return false;
  }
  ChunkWriter writer(fd);
  static const unsigned char kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  unsigned char ihdr[13];
  PutBigEndian(width, ihdr);
  PutBigEndian(height, ihdr + 4);
  ihdr[8] = 8;   // bits per sample
  ihdr[9] = 2;   // colour type: RGB
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filters
  ihdr[12] = 0;  // not interlaced
  std::string message;
  bool ok = writer.Bytes(kSignature, sizeof kSignature) && writer.Chunk("IHDR", ihdr, sizeof ihdr);
  if (ok && metadata != nullptr) ok = WriteMetadata(*metadata, options.m_level, &writer, &message);
  if (ok) {
    // The zlib header as zlib writes it for this level.
    const unsigned int levelFlag = options.m_level < 2    ? 0
                                   : options.m_level < 6  ? 1
                                   : options.m_level == 6 ? 2
                                                          : 3;
    unsigned int header = (0x78u << 8) | (levelFlag << 6);
    header += 31 - header % 31;
    const unsigned char zlibHeader[2] = {static_cast<unsigned char>(header >> 8),
                                         static_cast<unsigned char>(header)};
    ok = writer.Idat(zlibHeader, 2);
  }
  Outcome outcome = ok ? DONE : WRITE_FAILED;
  uLong adler = 1;
  if (ok) {
    const Picture picture = {rows, width, height, stride, options.m_level};
    const unsigned int threads = EncoderThreads(options.m_threads);
    const unsigned int stripRows = StripRows(width, height, threads);
    try {
      outcome = stripRows >= height
                    ? CompressOneStream(picture, &writer, &adler)
                    : CompressStrips(picture, threads, stripRows, &writer, &adler, report);
    } catch (const std::bad_alloc&) {
      outcome = NO_MEMORY;
    }
  }
  if (outcome == DONE) {
    unsigned char trailer[4];
    PutBigEndian(static_cast<std::uint32_t>(adler), trailer);
    if (!writer.Idat(trailer, 4) || !writer.EndIdat() || !writer.Chunk("IEND", nullptr, 0))
      outcome = WRITE_FAILED;
  }
  if (outcome == DONE) return true;
  if (!message.empty())
    *error = message;
  else if (outcome == NO_MEMORY)
    *error = "out of memory";
  else
    *error = SystemMessage(writer.Error());
  return false;
}

}  // namespace kiv
