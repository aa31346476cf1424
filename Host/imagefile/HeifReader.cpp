// HEIC, HEIF and AVIF through libheif, which reads the boxes it needs from
// the source as it goes and applies the primary image's rotation, mirror
// and crop while decoding. Deeper samples become 8-bit by rounding, grey
// is expanded and alpha dropped by asking libheif for interleaved RGB.
#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "ImageCodecs.h"
#include "MediaBoxes.h"
#include "NclxProfile.h"
#include "OrderedStrips.h"
#include "UprightExif.h"
#include <kiv/ExifBlock.h>

namespace kiv {

namespace {

// A photo's file holds a few dozen items (tiles, thumbnails, metadata). A
// file of more than a grid of 4096 tiles and a few hundred others is
// refused before libheif reads it, which takes time that grows with the
// square of their number (15000 items: 8 seconds).
const std::uint64_t kMaxItems = 5000;
// Besides the bitmap: the decoded planes (up to 16 bits in 3 planes), the
// interleaved RGB image libheif converts them to (up to 16 bits a sample)
// and, for a grid, the tiles being decoded.
const std::uint64_t kWorkingBytesPerPixel = 12;

struct ContextDeleter {
  void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleDeleter {
  void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageDeleter {
  void operator()(heif_image* image) const { heif_image_release(image); }
};
struct OptionsDeleter {
  void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};

int64_t SourcePosition(void* userdata) {
  return static_cast<int64_t>(static_cast<ImageSource*>(userdata)->Position());
}

int SourceRead(void* data, size_t size, void* userdata) {
  return static_cast<ImageSource*>(userdata)->Read(data, size) == size ? 0 : -1;
}

int SourceSeek(int64_t position, void* userdata) {
  if (position < 0) return -1;
  return static_cast<ImageSource*>(userdata)->Seek(static_cast<std::uint64_t>(position)) ? 0 : -1;
}

heif_reader_grow_status SourceSize(int64_t target, void* userdata) {
  const ImageSource* source = static_cast<const ImageSource*>(userdata);
  return target >= 0 && static_cast<std::uint64_t>(target) <= source->Size()
             ? heif_reader_grow_status_size_reached
             : heif_reader_grow_status_size_beyond_eof;
}

std::string Message(const heif_error& error) {
  if (error.subcode == heif_suberror_Security_limit_exceeded) return "image too large";
  switch (error.code) {
    case heif_error_Memory_allocation_error: return "out of memory";
    case heif_error_Unsupported_filetype:
    case heif_error_Unsupported_feature:
      return std::string("unsupported HEIF file: ") + error.message;
    case heif_error_Decoder_plugin_error:
      if (error.subcode == heif_suberror_Unsupported_codec) {
        return "no decoder for this HEIF file's codec in libheif";
      }
      return std::string("corrupt HEIF data: ") + error.message;
    case heif_error_Invalid_input:
      if (error.subcode == heif_suberror_End_of_data) return "truncated HEIF data";
      return std::string("corrupt HEIF data: ") + error.message;
    default: return std::string("corrupt HEIF data: ") + error.message;
  }
}

// The raw profile, or one made from the colour description (nclx) of the
// file or, failing that, of the coded picture; empty when there is neither.
std::string ColourProfile(const heif_image_handle* handle, const heif_image* image,
                          std::uint64_t* budget) {
  std::string profile;
  const std::size_t size = heif_image_handle_get_raw_color_profile_size(handle);
  if (size > 0 && size <= *budget) {
    profile.resize(size);
    if (heif_image_handle_get_raw_color_profile(handle, &profile[0]).code != heif_error_Ok) {
      profile.clear();
    }
  }
  if (profile.empty()) {
    // libheif may hand out a profile with its error: freed either way.
    heif_color_profile_nclx* nclx = nullptr;
    if (heif_image_handle_get_nclx_color_profile(handle, &nclx).code != heif_error_Ok) {
      heif_nclx_color_profile_free(nclx);
      nclx = nullptr;
      if (heif_image_get_nclx_color_profile(image, &nclx).code != heif_error_Ok) {
        heif_nclx_color_profile_free(nclx);
        nclx = nullptr;
      }
    }
    if (nclx != nullptr) profile = NclxProfile(*nclx);
    heif_nclx_color_profile_free(nclx);
  }
  *budget -= std::min<std::uint64_t>(*budget, profile.size());
  return profile;
}

// The first metadata block of `type` ("Exif", or "mime" with the XMP
// content type); empty when there is none or it passes *budget.
std::vector<unsigned char> MetadataBlock(const heif_image_handle* handle, const char* type,
                                         const char* contentType, std::uint64_t* budget) {
  std::vector<unsigned char> block;
  const int count = heif_image_handle_get_number_of_metadata_blocks(handle, type);
  if (count <= 0 || static_cast<std::uint64_t>(count) > kMaxItems) return block;
  std::vector<heif_item_id> ids(static_cast<std::size_t>(count));
  const int listed =
      heif_image_handle_get_list_of_metadata_block_IDs(handle, type, ids.data(), count);
  for (int i = 0; i < listed; ++i) {
    if (contentType != nullptr &&
        std::strcmp(heif_image_handle_get_metadata_content_type(handle, ids[i]), contentType) !=
            0) {
      continue;
    }
    const std::size_t size = heif_image_handle_get_metadata_size(handle, ids[i]);
    if (size == 0 || size > *budget) continue;
    block.resize(size);
    if (heif_image_handle_get_metadata(handle, ids[i], block.data()).code != heif_error_Ok) {
      block.clear();
      continue;
    }
    *budget -= size;
    break;
  }
  return block;
}

void CollectMetadata(const heif_image_handle* handle, const heif_image* image, std::uint64_t budget,
                     ImageMetadata* metadata) {
  metadata->m_icc = ColourProfile(handle, image, &budget);
  const std::vector<unsigned char> exif = MetadataBlock(handle, "Exif", nullptr, &budget);
  metadata->m_exif = ExifFromOffsetBox(exif.data(), exif.size());
  // libheif has turned the picture as the file's rotation and mirror say,
  // which the EXIF orientation of a HEIF file never adds to.
  MarkExifUpright(&metadata->m_exif);
  const std::vector<unsigned char> xmp =
      MetadataBlock(handle, "mime", "application/rdf+xml", &budget);
  metadata->m_xmp.assign(xmp.begin(), xmp.end());
  metadata->m_density = ExifPpi(metadata->m_exif);
}

// Interleaved RGB rows of 8 or 16 bits a sample into the bitmap's
// blue-green-red rows, rounding 16-bit samples of `bits` bits to 8.
void CopyRows(const heif_image* image, bool deep, int bits, BitmapBuffer* bitmap) {
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
  const unsigned int width = bitmap->Width();
  const unsigned int height = bitmap->Height();
  unsigned char* rows = bitmap->Lock(0, height);
  const std::uint32_t most = (1u << bits) - 1;
  for (unsigned int y = 0; y < height; ++y) {
    const uint8_t* in = plane + std::size_t(y) * static_cast<std::size_t>(stride);
    unsigned char* out = rows + std::size_t(y) * bitmap->Stride();
    for (unsigned int x = 0; x < width; ++x, out += 3) {
      for (int c = 0; c < 3; ++c) {
        std::uint32_t value;
        if (deep) {
          const uint8_t* sample = in + (std::size_t(x) * 3 + c) * 2;
          value = std::min<std::uint32_t>(sample[0] | sample[1] << 8, most);
          value = (value * 255 + most / 2) / most;
        } else {
          value = in[std::size_t(x) * 3 + c];
        }
        out[2 - c] = static_cast<unsigned char>(value);
      }
    }
  }
  bitmap->Unlock(rows);
}

// The source's bytes for the box reader; its position is left anywhere.
class SourceBytes : public HeaderBytes {
 public:
  explicit SourceBytes(ImageSource& source) : m_source(source) {}
  std::size_t ReadUpTo(std::uint64_t offset, unsigned char* bytes,
                       std::size_t size) const override {
    return m_source.Seek(offset) ? m_source.Read(bytes, size) : 0;
  }

 private:
  ImageSource& m_source;
};

}  // namespace

BitmapBuffer* DecodeHeif(ImageSource& source, ImageMetadata* metadata, std::string* error) {
  std::uint64_t items = 0;
  const bool counted = HeifItemCount(SourceBytes(source), &items);
  source.Seek(0);
  if (counted && items > kMaxItems) {
    *error = "unsupported HEIF file: " + std::to_string(items) + " items (" +
             std::to_string(kMaxItems) + " at most)";
    return nullptr;
  }
  std::unique_ptr<heif_context, ContextDeleter> context(heif_context_alloc());
  if (!context) {
    *error = "out of memory";
    return nullptr;
  }
  // 0: the tiles of a grid decoded on this thread alone.
  const unsigned int threads = EncoderThreads(0);
  heif_context_set_max_decoding_threads(context.get(), threads > 1 ? static_cast<int>(threads) : 0);
  heif_reader reader = {};
  reader.reader_api_version = 1;
  reader.get_position = SourcePosition;
  reader.read = SourceRead;
  reader.seek = SourceSeek;
  reader.wait_for_file_size = SourceSize;
  heif_error status = heif_context_read_from_reader(context.get(), &reader, &source, nullptr);
  if (status.code != heif_error_Ok) {
    *error = Message(status);
    return nullptr;
  }
  heif_image_handle* primary = nullptr;
  status = heif_context_get_primary_image_handle(context.get(), &primary);
  if (status.code != heif_error_Ok) {
    *error = Message(status);
    return nullptr;
  }
  std::unique_ptr<heif_image_handle, HandleDeleter> handle(primary);
  // libheif has refused a picture of more than 32768 x 32768 pixels while
  // reading the header; the cap, lower, is checked here.
  const std::uint64_t width = static_cast<std::uint64_t>(heif_image_handle_get_width(primary));
  const std::uint64_t height = static_cast<std::uint64_t>(heif_image_handle_get_height(primary));
  if (width == 0 || height == 0) {
    *error = "corrupt HEIF data: no picture size";
    return nullptr;
  }
  if (!FitsMemoryCap(width, height, width * height * kWorkingBytesPerPixel)) {
    *error = "image too large";
    return nullptr;
  }
  const int bits = std::max(heif_image_handle_get_luma_bits_per_pixel(primary),
                            heif_image_handle_get_chroma_bits_per_pixel(primary));
  const bool deep = bits > 8;
  std::unique_ptr<BitmapBuffer> bitmap(NewRgbBitmap(width, height, error));
  if (!bitmap) return nullptr;
  std::unique_ptr<heif_decoding_options, OptionsDeleter> options(heif_decoding_options_alloc());
  if (!options) {
    *error = "out of memory";
    return nullptr;
  }
  heif_image* decoded = nullptr;
  status = heif_decode_image(primary, &decoded, heif_colorspace_RGB,
                             deep ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB,
                             options.get());
  std::unique_ptr<heif_image, ImageDeleter> image(decoded);
  if (status.code != heif_error_Ok) {
    *error = Message(status);
    return nullptr;
  }
  if (heif_image_get_width(decoded, heif_channel_interleaved) != static_cast<int>(width) ||
      heif_image_get_height(decoded, heif_channel_interleaved) != static_cast<int>(height)) {
    *error = "corrupt HEIF data: the picture is not of its stated size";
    return nullptr;
  }
  const int decodedBits = heif_image_get_bits_per_pixel_range(decoded, heif_channel_interleaved);
  CopyRows(decoded, deep, deep ? decodedBits : 8, bitmap.get());
  const std::uint64_t held = std::uint64_t(bitmap->Stride()) * bitmap->Height();
  CollectMetadata(primary, decoded, held < kMaxBitmapBytes ? kMaxBitmapBytes - held : 0, metadata);
  return bitmap.release();
}

}  // namespace kiv
