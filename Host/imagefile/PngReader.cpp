// PNG through libpng's full interface, samples as stored: no gamma or
// colour-space conversion, 16-bit samples rounded to 8 bits, grey and
// palette expanded to colour, alpha and transparency dropped.
#include <png.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "ImageCodecs.h"

namespace kiv {

namespace {

const char kXmpKeyword[] = "XML:com.adobe.xmp";
// libpng keeps every text chunk it reads, inflated: a few of them, of
// limited size, bound what metadata can take.
const png_uint_32 kKeptChunks = 8;
const png_alloc_size_t kChunkBytes = 8000000;
// The text chunks that hold nothing kept; iTXt holds XMP.
const png_byte kIgnoredChunks[] = {'t', 'E', 'X', 't', 0, 'z', 'T', 'X', 't', 0};
const double kInchesPerMetre = 1 / 0.0254;

struct PngState {
  ImageSource* source;
  BitmapBuffer* bitmap = nullptr;
  unsigned char* rows = nullptr;
  bool truncated = false;
  bool pixelsRead = false;
  bool plain = false;  // `message` is ours, not libpng's
  char message[200] = "";
};

void OnError(png_structp png, png_const_charp message) {
  PngState* state = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void ReadBytes(png_structp png, png_bytep data, png_size_t length) {
  PngState* state = static_cast<PngState*>(png_get_io_ptr(png));
  if (state->source->Read(data, length) != length) {
    state->truncated = true;
    png_error(png, "truncated");
  }
}

// Frees libpng's state on every way out.
class PngReader {
 public:
  explicit PngReader(PngState* state)
      : m_png(png_create_read_struct(PNG_LIBPNG_VER_STRING, state, OnError, OnWarning)),
        m_info(m_png != nullptr ? png_create_info_struct(m_png) : nullptr) {}
  ~PngReader() { png_destroy_read_struct(&m_png, &m_info, nullptr); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;
  png_structp Png() const { return m_png; }
  png_infop Info() const { return m_info; }

 private:
  png_structp m_png;
  png_infop m_info;
};

// libpng reports failures by jumping back here, so nothing with a
// destructor lives in this function.
bool ReadPixels(png_structp png, png_infop info, PngState* state) {
  if (setjmp(png_jmpbuf(png))) return state->pixelsRead;
  png_set_read_fn(png, state, ReadBytes);
  // The memory cap below is the limit, not libpng's default million pixels.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_chunk_cache_max(png, kKeptChunks);
  png_set_chunk_malloc_max(png, kChunkBytes);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kIgnoredChunks, 2);
  // A stream's distances may reach past the window its header declares, up
  // to 32 KB: libdeflate, which reads the common kinds, takes them, and so
  // does libpng for the rest, so that every kind gets one verdict.
  png_set_option(png, PNG_MAXIMUM_INFLATE_WINDOW, PNG_OPTION_ON);
  png_read_info(png, info);
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int depth = 0;
  int colour = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
  // libpng keeps two rows of the file's own width, and the chunks above.
  const std::uint64_t working =
      2 * (std::uint64_t(width) * 8 + 1) + std::uint64_t(kKeptChunks) * kChunkBytes;
  if (!FitsMemoryCap(width, height, working)) return RefuseDecoding(state, "image too large");
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (depth == 16) png_set_scale_16(png);
  if ((colour & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  // Expanding a palette turns its transparency into alpha, dropped here too.
  if ((colour & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0) {
    png_set_strip_alpha(png);
  }
  png_set_bgr(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t(width) * 3) {
    std::snprintf(state->message, sizeof state->message, "unexpected row layout");
    return false;
  }
  if (!NewDecoderBitmap(state, width, height)) return false;
  const std::size_t stride = state->bitmap->Stride();
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, state->rows + y * stride, nullptr);
  }
  // Chunks after the image data are metadata only: a fault there loses
  // some of it, never the picture.
  state->pixelsRead = true;
  png_read_end(png, info);
  return true;
}

void CollectMetadata(png_structp png, png_infop info, ImageMetadata* metadata) {
  png_uint_32 xDensity = 0;
  png_uint_32 yDensity = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &xDensity, &yDensity, &unit) != 0 && unit == PNG_RESOLUTION_METER) {
    metadata->m_density = RoundedPpi(xDensity, kInchesPerMetre);
  }
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profileLength = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profileLength) != 0) {
    metadata->m_icc.assign(reinterpret_cast<const char*>(profile), profileLength);
  }
  png_bytep exif = nullptr;
  png_uint_32 exifLength = 0;
  if (png_get_eXIf_1(png, info, &exifLength, &exif) != 0) {
    metadata->m_exif.assign(reinterpret_cast<const char*>(exif), exifLength);
  }
  png_textp texts = nullptr;
  int count = 0;
  png_get_text(png, info, &texts, &count);
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(texts[i].key, kXmpKeyword) == 0 && texts[i].text != nullptr) {
      const std::size_t length = texts[i].compression >= PNG_ITXT_COMPRESSION_NONE
                                     ? texts[i].itxt_length
                                     : texts[i].text_length;
      metadata->m_xmp.assign(texts[i].text, length);
    }
  }
}

}  // namespace

BitmapBuffer* DecodePng(ImageSource& source, ImageMetadata* metadata, std::string* error) {
  try {
    if (BitmapBuffer* bitmap = DecodeCommonPng(source, metadata)) return bitmap;
  } catch (const std::bad_alloc&) {
    // libpng needs less memory.
  }
  if (!source.Seek(0)) {
    *error = "truncated PNG data";
    return nullptr;
  }
  return DecodePngWithLibpng(source, metadata, error);
}

BitmapBuffer* DecodePngWithLibpng(ImageSource& source, ImageMetadata* metadata,
                                  std::string* error) {
  PngState state;
  state.source = &source;
  PngReader reader(&state);
  if (reader.Info() == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  const bool ok = ReadPixels(reader.Png(), reader.Info(), &state);
  std::unique_ptr<BitmapBuffer> bitmap(state.bitmap);
  if (state.rows != nullptr) bitmap->Unlock(state.rows);
  if (!ok) {
    if (state.truncated) {
      *error = "truncated PNG data";
    } else if (state.plain) {
      *error = state.message;
    } else {
      *error = std::string("corrupt PNG data (") + state.message + ")";
    }
    return nullptr;
  }
  CollectMetadata(reader.Png(), reader.Info(), metadata);
  return bitmap.release();
}

}  // namespace kiv
