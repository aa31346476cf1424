// TIFF through libtiff, which reads strips and tiles from the file as they
// are needed: 8- and 16-bit grey or colour, contiguous or in planes, the
// first picture of the file; extra samples such as alpha are dropped. Other
// kinds that libtiff turns into colour (palette, 1-, 2- and 4-bit samples)
// go through its RGBA interface.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "ExifTagBytes.h"
#include "ImageCodecs.h"
#include <kiv/ExifBlock.h>

namespace kiv {

namespace {

struct TiffState {
  ImageSource* source;
  bool truncated = false;
  char message[256] = "";
};

// The first error is the one that explains the rest; libtiff's function
// name, its `module`, is no reader's business.
int OnError(TIFF*, void* user, const char*, const char* format, va_list arguments) {
  TiffState* state = static_cast<TiffState*>(user);
  if (state->message[0] == '\0') {
    std::vsnprintf(state->message, sizeof state->message, format, arguments);
  }
  return 1;
}

int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

tmsize_t ReadProc(thandle_t handle, void* buffer, tmsize_t size) {
  TiffState* state = static_cast<TiffState*>(handle);
  if (size <= 0) return 0;
  const std::size_t got = state->source->Read(buffer, static_cast<std::size_t>(size));
  if (got < static_cast<std::size_t>(size)) state->truncated = true;
  return static_cast<tmsize_t>(got);
}

tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }

toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
  ImageSource* source = static_cast<TiffState*>(handle)->source;
  std::uint64_t target = offset;
  if (whence == SEEK_CUR) target += source->Position();
  if (whence == SEEK_END) target += source->Size();
  // Past the end a read finds nothing, which libtiff reports itself.
  if (!source->Seek(target)) source->Seek(source->Size());
  return target;
}

int CloseProc(thandle_t) { return 0; }

toff_t SizeProc(thandle_t handle) { return static_cast<TiffState*>(handle)->source->Size(); }

int MapProc(thandle_t, void**, toff_t*) { return 0; }

void UnmapProc(thandle_t, void*, toff_t) {}

std::uint64_t Unsigned(const unsigned char* bytes, int size, bool little) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i)
    value |= std::uint64_t(bytes[little ? i : size - 1 - i]) << (8 * i);
  return value;
}

// The largest value of the first directory's tags but the strips' and
// tiles' own tables, in bytes, read from the file before libtiff reads
// (and holds) them all; 0 when the directory cannot be read. The source is
// left anywhere.
std::uint64_t LargestTagValue(ImageSource& source) {
  unsigned char header[16];
  const std::size_t got = source.Read(header, sizeof header);
  if (got < 8) return 0;
  const bool little = header[0] == 'I';
  const bool big = Unsigned(header + 2, 2, little) == 43;
  if (big && got < 16) return 0;
  const int countSize = big ? 8 : 2;
  const int entrySize = big ? 20 : 12;
  const std::uint64_t directory =
      big ? Unsigned(header + 8, 8, little) : Unsigned(header + 4, 4, little);
  unsigned char count[8];
  if (!source.Seek(directory) || source.Read(count, countSize) != std::size_t(countSize)) return 0;
  static const int kTypeBytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
  std::uint64_t largest = 0;
  const std::uint64_t entries = std::min<std::uint64_t>(Unsigned(count, countSize, little), 4096);
  for (std::uint64_t i = 0; i < entries; ++i) {
    unsigned char entry[20];
    if (source.Read(entry, entrySize) != std::size_t(entrySize)) break;
    const std::uint64_t tag = Unsigned(entry, 2, little);
    const std::uint64_t type = Unsigned(entry + 2, 2, little);
    const std::uint64_t values = Unsigned(entry + 4, big ? 8 : 4, little);
    if (tag == TIFFTAG_STRIPOFFSETS || tag == TIFFTAG_STRIPBYTECOUNTS ||
        tag == TIFFTAG_TILEOFFSETS || tag == TIFFTAG_TILEBYTECOUNTS || type >= 19) {
      continue;
    }
    largest = std::max(largest, values * kTypeBytes[type]);
  }
  return largest;
}

class TiffHolder {
 public:
  TiffHolder(TiffState* state, std::uint64_t largestTag)
      : m_options(TIFFOpenOptionsAlloc()), m_tiff(nullptr) {
    if (m_options == nullptr) return;
    TIFFOpenOptionsSetErrorHandlerExtR(m_options, OnError, state);
    TIFFOpenOptionsSetWarningHandlerExtR(m_options, OnWarning, state);
    // No single block of libtiff's may exceed the cap of the whole; a tag's
    // value, which libtiff reads and copies (twice its size) before anything
    // else, may take a quarter of it: a larger one is left unread, so that a
    // profile of a gigabyte costs no memory.
    std::uint64_t most = kMaxBitmapBytes;
    if (largestTag > kMaxBitmapBytes / 4) most = std::min(most, largestTag - 1);
    TIFFOpenOptionsSetMaxSingleMemAlloc(m_options, static_cast<tmsize_t>(most));
    m_tiff = TIFFClientOpenExt("TIFF", "rm", state, ReadProc, WriteProc, SeekProc, CloseProc,
                               SizeProc, MapProc, UnmapProc, m_options);
  }
  ~TiffHolder() {
    if (m_tiff != nullptr) TIFFClose(m_tiff);
    if (m_options != nullptr) TIFFOpenOptionsFree(m_options);
  }
  TiffHolder(const TiffHolder&) = delete;
  TiffHolder& operator=(const TiffHolder&) = delete;
  TIFF* Get() const { return m_tiff; }

 private:
  TIFFOpenOptions* m_options;
  TIFF* m_tiff;
};

// How the samples of the picture lie and where each goes in the bitmap.
struct Layout {
  std::uint32_t width;
  std::uint32_t height;
  unsigned int bytes;    // per sample, 1 or 2
  unsigned int samples;  // per pixel in a block: all of them, or 1 in planes
  unsigned int planes;   // planes read: 1, or 3 for colour in planes
  bool grey;
  bool inverted;  // white is 0
};

unsigned char Scaled(const unsigned char* sample, unsigned int bytes) {
  if (bytes == 1) return sample[0];
  std::uint16_t value;
  std::memcpy(&value, sample, sizeof value);
  return static_cast<unsigned char>((value * 255u + 32767u) / 65535u);
}

// Copies a decoded block of `across` x `down` pixels, whose rows are `rowBytes`
// apart, to the bitmap at (x0, y0); `plane` is the sample it holds when the
// file keeps samples in planes.
void Place(const Layout& layout, const unsigned char* block, std::size_t rowBytes,
           std::uint32_t across, std::uint32_t down, std::uint32_t x0, std::uint32_t y0,
           unsigned int plane, unsigned char* rows, std::size_t stride) {
  const std::uint32_t width = std::min(across, layout.width - x0);
  const std::uint32_t height = std::min(down, layout.height - y0);
  const std::size_t pixelBytes = std::size_t(layout.samples) * layout.bytes;
  for (std::uint32_t y = 0; y < height; ++y) {
    const unsigned char* in = block + y * rowBytes;
    unsigned char* out = rows + (y0 + y) * stride + std::size_t(x0) * 3;
    for (std::uint32_t x = 0; x < width; ++x, in += pixelBytes, out += 3) {
      if (layout.grey) {
        unsigned char value = Scaled(in, layout.bytes);
        if (layout.inverted) value = 255 - value;
        out[0] = out[1] = out[2] = value;
      } else if (layout.planes == 1) {
        out[2] = Scaled(in, layout.bytes);
        out[1] = Scaled(in + layout.bytes, layout.bytes);
        out[0] = Scaled(in + 2 * layout.bytes, layout.bytes);
      } else {
        out[2 - plane] = Scaled(in, layout.bytes);
      }
    }
  }
}

bool ReadStrips(TIFF* tiff, const Layout& layout, unsigned char* rows, std::size_t stride) {
  std::uint32_t rowsPerStrip = layout.height;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  rowsPerStrip = std::max<std::uint32_t>(1, std::min(rowsPerStrip, layout.height));
  const tmsize_t size = TIFFStripSize(tiff);
  if (size <= 0) return false;
  std::vector<unsigned char> block(static_cast<std::size_t>(size));
  const std::size_t rowBytes = std::size_t(layout.width) * layout.samples * layout.bytes;
  for (unsigned int plane = 0; plane < layout.planes; ++plane) {
    for (std::uint32_t y = 0; y < layout.height; y += rowsPerStrip) {
      const std::uint32_t strip = TIFFComputeStrip(tiff, y, plane);
      if (TIFFReadEncodedStrip(tiff, strip, block.data(), size) < 0) return false;
      Place(layout, block.data(), rowBytes, layout.width, rowsPerStrip, 0, y, plane, rows, stride);
    }
  }
  return true;
}

bool ReadTiles(TIFF* tiff, const Layout& layout, unsigned char* rows, std::size_t stride) {
  std::uint32_t across = 0;
  std::uint32_t down = 0;
  TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &across);
  TIFFGetField(tiff, TIFFTAG_TILELENGTH, &down);
  const tmsize_t size = TIFFTileSize(tiff);
  if (across == 0 || down == 0 || size <= 0) return false;
  std::vector<unsigned char> block(static_cast<std::size_t>(size));
  const std::size_t rowBytes = std::size_t(across) * layout.samples * layout.bytes;
  for (unsigned int plane = 0; plane < layout.planes; ++plane) {
    for (std::uint32_t y = 0; y < layout.height; y += down) {
      for (std::uint32_t x = 0; x < layout.width; x += across) {
        const std::uint32_t tile = TIFFComputeTile(tiff, x, y, 0, plane);
        if (TIFFReadEncodedTile(tiff, tile, block.data(), size) < 0) return false;
        Place(layout, block.data(), rowBytes, across, down, x, y, plane, rows, stride);
      }
    }
  }
  return true;
}

// The tags of the EXIF sub-IFD at `offset`, read from the file as they are
// (libtiff would give each rational as a float), less the maker note, whose
// offsets only hold where the camera put it, and the interoperability
// pointer; those of types it never has, and values past 1 MB in all, are
// left out. None when the directory cannot be read.
std::vector<ExifTag> ReadExifDirectory(TIFF* tiff, ImageSource& source, std::uint64_t offset) {
  const int kMakerNote = 0x927c;
  const int kInteroperability = 0xa005;
  const std::uint64_t kMostValueBytes = 1 << 20;
  const bool big = TIFFIsBigEndian(tiff) != 0;
  const bool bigTiff = TIFFIsBigTIFF(tiff) != 0;
  const int countSize = bigTiff ? 8 : 2;
  const std::size_t entrySize = bigTiff ? 20 : 12;
  const std::size_t fieldSize = bigTiff ? 8 : 4;
  std::vector<ExifTag> tags;
  unsigned char count[8];
  if (!source.Seek(offset) || source.Read(count, countSize) != std::size_t(countSize)) return tags;
  const std::uint64_t entries = Unsigned(count, countSize, !big);
  if (entries > 4096) return tags;
  std::string directory(entries * entrySize, '\0');
  if (source.Read(&directory[0], directory.size()) != directory.size()) return tags;
  std::uint64_t valueBytes = 0;
  for (std::uint64_t i = 0; i < entries; ++i) {
    const unsigned char* entry = reinterpret_cast<const unsigned char*>(&directory[i * entrySize]);
    const int tag = static_cast<int>(Unsigned(entry, 2, !big));
    const int type = static_cast<int>(Unsigned(entry + 2, 2, !big));
    const std::uint64_t values = Unsigned(entry + 4, static_cast<int>(fieldSize), !big);
    const std::uint64_t bytes = values * ExifTypeBytes(type);
    if (tag == kMakerNote || tag == kInteroperability || bytes == 0 || values > kMostValueBytes ||
        valueBytes + bytes > kMostValueBytes) {
      continue;
    }
    valueBytes += bytes;
    const unsigned char* field = entry + 4 + fieldSize;
    std::string value(static_cast<std::size_t>(bytes), '\0');
    if (bytes <= fieldSize) {
      value.assign(reinterpret_cast<const char*>(field), static_cast<std::size_t>(bytes));
    } else if (!source.Seek(Unsigned(field, static_cast<int>(fieldSize), !big)) ||
               source.Read(&value[0], value.size()) != value.size()) {
      continue;
    }
    ExifTag read;
    if (ExifTagFromBytes(tag, type, static_cast<std::uint32_t>(values), value, big, &read)) {
      tags.push_back(std::move(read));
    }
  }
  return tags;
}

void CollectMetadata(TIFF* tiff, ImageSource& source, ImageMetadata* metadata) {
  float resolution = 0;
  std::uint16_t unit = RESUNIT_INCH;
  if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &resolution) == 1) {
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (unit == RESUNIT_INCH) metadata->m_density = RoundedPpi(resolution, 1.0);
    if (unit == RESUNIT_CENTIMETER) metadata->m_density = RoundedPpi(resolution, 1.0 / 2.54);
  }
  std::uint32_t length = 0;
  void* data = nullptr;
  if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &length, &data) == 1 && data != nullptr) {
    metadata->m_icc.assign(static_cast<const char*>(data), length);
  }
  if (TIFFGetField(tiff, TIFFTAG_XMLPACKET, &length, &data) == 1 && data != nullptr) {
    metadata->m_xmp.assign(static_cast<const char*>(data), length);
  }
  // What the file's directory says of the picture (orientation, camera,
  // author) and the camera's own EXIF directory become the block.
  static const int kTextTags[] = {TIFFTAG_IMAGEDESCRIPTION, TIFFTAG_MAKE,     TIFFTAG_MODEL,
                                  TIFFTAG_SOFTWARE,         TIFFTAG_DATETIME, TIFFTAG_ARTIST,
                                  TIFFTAG_HOSTCOMPUTER,     TIFFTAG_COPYRIGHT};
  std::vector<std::pair<int, std::string>> texts;
  for (int tag : kTextTags) {
    const char* text = nullptr;
    if (TIFFGetField(tiff, tag, &text) == 1 && text != nullptr && text[0] != '\0') {
      texts.emplace_back(tag, text);
    }
  }
  std::uint16_t orientation = 0;
  if (TIFFGetField(tiff, TIFFTAG_ORIENTATION, &orientation) != 1) orientation = 0;
  std::vector<ExifTag> photo;
  toff_t exif = 0;
  if (TIFFGetField(tiff, TIFFTAG_EXIFIFD, &exif) == 1 && exif != 0) {
    photo = ReadExifDirectory(tiff, source, exif);
  }
  metadata->m_exif = ExifFromImageTags(orientation, texts, photo);
}

// The layout of the first picture, or false when it is not one we read.
bool DescribeLayout(TIFF* tiff, Layout* layout) {
  std::uint16_t bits = 1;
  std::uint16_t samples = 1;
  std::uint16_t photometric = 0;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t format = SAMPLEFORMAT_UINT;
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &layout->width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &layout->height);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  if (layout->width == 0 || layout->height == 0) return false;
  if (TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) != 1) return false;
  // Samples of no stated kind (void) are read as unsigned, as viewers do.
  if ((bits != 8 && bits != 16) || (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID)) {
    return false;
  }
  if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG &&
      planar == PLANARCONFIG_CONTIG) {
    // libjpeg inside libtiff turns these back into colour.
    TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    photometric = PHOTOMETRIC_RGB;
  }
  layout->bytes = bits / 8;
  layout->grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  layout->inverted = photometric == PHOTOMETRIC_MINISWHITE;
  if (!layout->grey && (photometric != PHOTOMETRIC_RGB || samples < 3)) return false;
  if (layout->grey && samples < 1) return false;
  const bool planes = planar == PLANARCONFIG_SEPARATE && samples > 1;
  layout->samples = planes ? 1 : samples;
  layout->planes = planes && !layout->grey ? 3 : 1;
  return true;
}

// The rows of a block that libtiff's RGBA interface gives bottom up: `count`
// rows from image row `y0`, the first at raster row `last` going up.
void PlaceRgba(const std::vector<std::uint32_t>& raster, std::uint32_t rasterWidth,
               std::uint32_t across, std::uint32_t count, std::uint32_t last, std::uint32_t x0,
               std::uint32_t y0, unsigned char* rows, std::size_t stride) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t* in = raster.data() + std::size_t(last - i) * rasterWidth;
    unsigned char* out = rows + std::size_t(y0 + i) * stride + std::size_t(x0) * 3;
    for (std::uint32_t x = 0; x < across; ++x, ++in, out += 3) {
      out[0] = static_cast<unsigned char>(TIFFGetB(*in));
      out[1] = static_cast<unsigned char>(TIFFGetG(*in));
      out[2] = static_cast<unsigned char>(TIFFGetR(*in));
    }
  }
}

// What the direct reading leaves to libtiff's RGBA interface (a palette,
// 1-, 2- and 4-bit samples), a strip at a time. That interface would turn
// the picture as its orientation says: told there is none, it gives the
// pixels as stored, as every other kind is read (the metadata keeps it).
bool ReadRgba(TIFF* tiff, std::uint32_t width, std::uint32_t height, unsigned char* rows,
              std::size_t stride) {
  std::uint32_t rowsPerStrip = height;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  rowsPerStrip = std::max<std::uint32_t>(1, std::min(rowsPerStrip, height));
  std::vector<std::uint32_t> raster(std::size_t(width) * rowsPerStrip);
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  const bool oriented = TIFFGetField(tiff, TIFFTAG_ORIENTATION, &orientation) == 1;
  if (oriented) TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  bool read = true;
  for (std::uint32_t y = 0; y < height && read; y += rowsPerStrip) {
    read = TIFFReadRGBAStrip(tiff, y, raster.data()) != 0;
    const std::uint32_t count = std::min(rowsPerStrip, height - y);
    if (read) PlaceRgba(raster, width, width, count, count - 1, 0, y, rows, stride);
  }
  if (oriented) TIFFSetField(tiff, TIFFTAG_ORIENTATION, orientation);
  return read;
}

// Whether ReadRgba is the way to read a picture that the direct reading
// does not: a palette, or grey or RGB samples of fewer than 8 bits, in
// strips (libtiff reads such tiles only from a mapped file).
bool ThroughRgba(TIFF* tiff, const Layout& layout) {
  if (TIFFIsTiled(tiff)) return false;
  std::uint16_t bits = 1;
  std::uint16_t photometric = 0;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  if (layout.width == 0 || layout.height == 0 ||
      TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) != 1) {
    return false;
  }
  if (photometric == PHOTOMETRIC_PALETTE) return bits <= 8;
  return bits < 8 && (photometric == PHOTOMETRIC_MINISBLACK ||
                      photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_RGB);
}

// The bytes of the ICC profile and the XMP packet that libtiff holds; our
// copies of them take as many again.
std::uint64_t MetadataTagBytes(TIFF* tiff) {
  std::uint64_t bytes = 0;
  for (const int tag : {TIFFTAG_ICCPROFILE, TIFFTAG_XMLPACKET}) {
    std::uint32_t length = 0;
    void* data = nullptr;
    if (TIFFGetField(tiff, tag, &length, &data) == 1) bytes += length;
  }
  return bytes;
}

// The 32-bit pixels of the strip that ReadRgba holds.
std::uint64_t RgbaBytes(TIFF* tiff, std::uint32_t width, std::uint32_t height) {
  std::uint32_t down = height;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &down);
  return std::uint64_t(width) * std::min(down, height) * 4;
}

}  // namespace

BitmapBuffer* DecodeTiff(ImageSource& source, ImageMetadata* metadata, std::string* error) {
  TiffState state;
  state.source = &source;
  const std::uint64_t largestTag = LargestTagValue(source);
  source.Seek(0);
  TiffHolder holder(&state, largestTag);
  TIFF* tiff = holder.Get();
  Layout layout = {};
  bool ok = tiff != nullptr;
  bool direct = true;
  if (ok && !DescribeLayout(tiff, &layout)) {
    char why[1024] = "";
    if (!ThroughRgba(tiff, layout) || !TIFFRGBAImageOK(tiff, why)) {
      *error = "unsupported TIFF kind (grey, RGB or palette only)";
      return nullptr;
    }
    direct = false;
  }
  if (ok) {
    const std::uint64_t block = TIFFIsTiled(tiff) ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff);
    // A decoded block and, at most, the compressed one it came from.
    const std::uint64_t working =
        2 * block + (direct ? 0 : RgbaBytes(tiff, layout.width, layout.height));
    // libtiff holds the profile and the packet since it read the directory:
    // they give way when the picture would pass the cap with them.
    if (!FitsMemoryCap(layout.width, layout.height, working + 2 * MetadataTagBytes(tiff))) {
      TIFFUnsetField(tiff, TIFFTAG_ICCPROFILE);
      TIFFUnsetField(tiff, TIFFTAG_XMLPACKET);
    }
    if (!FitsMemoryCap(layout.width, layout.height, working)) {
      *error = "image too large";
      return nullptr;
    }
  }
  std::unique_ptr<BitmapBuffer> bitmap;
  if (ok) {
    bitmap.reset(NewRgbBitmap(layout.width, layout.height, error));
    if (!bitmap) return nullptr;
    unsigned char* rows = bitmap->Lock(0, bitmap->Height());
    if (!direct) {
      ok = ReadRgba(tiff, layout.width, layout.height, rows, bitmap->Stride());
    } else {
      ok = TIFFIsTiled(tiff) ? ReadTiles(tiff, layout, rows, bitmap->Stride())
                             : ReadStrips(tiff, layout, rows, bitmap->Stride());
    }
    bitmap->Unlock(rows);
  }
  if (!ok) {
    if (state.truncated) {
      *error = "truncated TIFF data";
    } else if (state.message[0] == '\0') {
      *error = "corrupt TIFF data";
    } else {
      *error = std::string("corrupt TIFF data (") + state.message + ")";
    }
    return nullptr;
  }
  CollectMetadata(tiff, source, metadata);
  return bitmap.release();
}

}  // namespace kiv
