// HEIC (HEVC) and AVIF (AV1) through libheif and the encoders it was built
// with. The encoded file is assembled in memory by libheif and handed to
// us in pieces, written as they come.
#include <libheif/heif.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "FileWriter.h"
#include "ImageEncoders.h"
#include <kiv/ExifBlock.h>

namespace kiv {

namespace {

// What HEVC's levels and libheif's writer handle on one side.
const unsigned int kMaxSide = 16384;

// The deleters tie libheif's C objects to unique_ptr, so that each early return in WriteHeif frees
// what was made by then; unique_ptr skips the deleter for a null pointer.
struct ContextDeleter {
  void operator()(heif_context* context) const { heif_context_free(context); }
};
struct ImageDeleter {
  void operator()(heif_image* image) const { heif_image_release(image); }
};
struct EncoderDeleter {
  void operator()(heif_encoder* encoder) const { heif_encoder_release(encoder); }
};
struct OptionsDeleter {
  void operator()(heif_encoding_options* options) const { heif_encoding_options_free(options); }
};
struct NclxDeleter {
  void operator()(heif_color_profile_nclx* nclx) const { heif_nclx_color_profile_free(nclx); }
};

// Called by libheif during heif_context_write, with the FileWriter of WriteHeif as `userdata`. A
// failed write is turned into an error status, which tells libheif that the output did not arrive.
// The messages are literals, because the status carries a bare pointer that is read after this
// returns.
heif_error Written(heif_context*, const void* data, size_t size, void* userdata) {
  FileWriter* writer = static_cast<FileWriter*>(userdata);
  writer->Write(data, size);
  heif_error status = {heif_error_Ok, heif_suberror_Unspecified, "ok"};
  if (writer->Failure() != 0) {
    status.code = heif_error_Encoding_error;
    status.subcode = heif_suberror_Cannot_write_output_data;
    status.message = "write failed";
  }
  return status;
}

std::string Failure(const heif_error& error) {
  if (error.code == heif_error_Memory_allocation_error) return "out of memory";
  return std::string("cannot encode HEIF data: ") + error.message;
}

// An RGB image of the rows, blue-green-red turned to red-green-blue.
heif_image* RgbImage(const unsigned char* rows, unsigned int width, unsigned int height,
                     unsigned int stride) {
  // The caller owns the image returned. Null, from either failing step, is reported by WriteHeif
  // as "out of memory".
  heif_image* image = nullptr;
  if (heif_image_create(static_cast<int>(width), static_cast<int>(height), heif_colorspace_RGB,
                        heif_chroma_interleaved_RGB, &image)
          .code != heif_error_Ok) {
    return nullptr;
  }
  if (heif_image_add_plane(image, heif_channel_interleaved, static_cast<int>(width),
                           static_cast<int>(height), 8)
          .code != heif_error_Ok) {
    // The image exists by now but the caller will see only null, so it has to be released here.
    heif_image_release(image);
    return nullptr;
  }
  // libheif chooses the row length of its plane, which may be more than width * 3, so input and
  // output rows are stepped by their own strides.
  int planeStride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &planeStride);
  for (unsigned int y = 0; y < height; ++y) {
    const unsigned char* in = rows + std::size_t(y) * stride;
    uint8_t* out = plane + std::size_t(y) * static_cast<std::size_t>(planeStride);
    for (unsigned int x = 0; x < width; ++x, in += 3, out += 3) {
      // Bytes 10, 20, 30 (blue, green, red) are stored as 30, 20, 10.
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
    }
  }
  return image;
}

// For lossless coding: the samples as the identity matrix codes them, green
// as Y, blue as Cb and red as Cr, so that libheif converts nothing.
heif_image* IdentityImage(const unsigned char* rows, unsigned int width, unsigned int height,
                          unsigned int stride) {
  heif_image* image = nullptr;
  if (heif_image_create(static_cast<int>(width), static_cast<int>(height), heif_colorspace_YCbCr,
                        heif_chroma_444, &image)
          .code != heif_error_Ok) {
    return nullptr;
  }
  // The order follows the bytes of a pixel, because `c` is both the index here and the offset into
  // the pixel below: 0 is blue to Cb, 1 green to Y, 2 red to Cr. Bytes 10, 20, 30 give Cb 10, Y 20
  // and Cr 30. Reordering this list would swap colours.
  const heif_channel channels[3] = {heif_channel_Cb, heif_channel_Y, heif_channel_Cr};
  for (int c = 0; c < 3; ++c) {
    if (heif_image_add_plane(image, channels[c], static_cast<int>(width), static_cast<int>(height),
                             8)
            .code != heif_error_Ok) {
      // Releasing the image also frees the planes added in earlier rounds.
      heif_image_release(image);
      return nullptr;
    }
    int planeStride = 0;
    uint8_t* plane = heif_image_get_plane(image, channels[c], &planeStride);
    for (unsigned int y = 0; y < height; ++y) {
      const unsigned char* in = rows + std::size_t(y) * stride + c;
      uint8_t* out = plane + std::size_t(y) * static_cast<std::size_t>(planeStride);
      for (unsigned int x = 0; x < width; ++x, in += 3) out[x] = *in;
    }
  }
  return image;
}

}  // namespace

// Refusals that need no pixels come first, then the rows are copied into a libheif image, coded,
// joined by the metadata and written out. `fd` is not touched before the file is complete in the
// context, so a failure up to then leaves the output as it was.
bool WriteHeif(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
               unsigned int stride, const ImageMetadata* metadata,
               const PhotoEncodeOptions& options, std::string* error) {
  const bool av1 = options.m_codec == PhotoEncodeOptions::kAv1;
  const char* kind = av1 ? "AVIF" : "HEIC";
  // A side of 16384 passes and 16385 is refused, for AVIF too. The limit also keeps the casts of
  // width and height to int within range.
  if (width > kMaxSide || height > kMaxSide) {
    *error = std::string("image too large for ") + kind + " (16384 pixels at most per side)";
    return false;
  }
  const heif_compression_format format = av1 ? heif_compression_AV1 : heif_compression_HEVC;
  if (!heif_have_encoder_for_format(format)) {
    *error = std::string(kind) + " encoding is not installed (libheif has no " +
             (av1 ? "AV1" : "HEVC") + " encoder)";
    return false;
  }
  // From here on m_lossless implies AV1, which the choice of image and matrix below relies on.
  if (options.m_lossless && !av1) {
    *error = "lossless HEIC is not supported (lossless is for .avif and .jxl)";
    return false;
  }
  std::unique_ptr<heif_context, ContextDeleter> context(heif_context_alloc());
  // This is a second full copy of the picture: at 16384 x 16384 it takes at least 805 million
  // bytes, beside the caller's rows.
  std::unique_ptr<heif_image, ImageDeleter> image(options.m_lossless
                                                      ? IdentityImage(rows, width, height, stride)
                                                      : RgbImage(rows, width, height, stride));
  std::unique_ptr<heif_encoding_options, OptionsDeleter> encoding(heif_encoding_options_alloc());
  std::unique_ptr<heif_color_profile_nclx, NclxDeleter> nclx(heif_nclx_color_profile_alloc());
  if (!context || !image || !encoding || !nclx) {
    *error = "out of memory";
    return false;
  }
  heif_encoder* made = nullptr;
  heif_error status = heif_context_get_encoder_for_format(context.get(), format, &made);
  // Owned before the status is looked at, so that the encoder is released on the error path as
  // well.
  std::unique_ptr<heif_encoder, EncoderDeleter> encoder(made);
  if (status.code != heif_error_Ok) {
    *error = std::string(kind) + " encoding is not installed (" + status.message + ")";
    return false;
  }
  // These describe the samples as full-range sRGB. The matrix, set below, must agree with the
  // image made above: identity for IdentityImage's planes, BT.601 for the RGB image that libheif
  // converts itself.
  nclx->color_primaries = heif_color_primaries_ITU_R_BT_709_5;
  nclx->transfer_characteristics = heif_transfer_characteristic_IEC_61966_2_1;
  nclx->full_range_flag = 1;
  if (options.m_lossless) {
    // The samples as they are, each in its own plane, with no chroma
    // taken away.
    nclx->matrix_coefficients = heif_matrix_coefficients_RGB_GBR;
    heif_encoder_set_lossless(encoder.get(), 1);
    heif_encoder_set_parameter_string(encoder.get(), "chroma", "444");
  } else {
    nclx->matrix_coefficients = heif_matrix_coefficients_ITU_R_BT_601_6;
    heif_encoder_set_lossy_quality(encoder.get(), options.m_quality);
  }
  // A count of 0 leaves the encoder's own default, and HEVC encoders are not given a count here.
  if (av1 && options.m_threads > 0) {
    heif_encoder_set_parameter_integer(encoder.get(), "threads",
                                       static_cast<int>(options.m_threads));
  }
  // The EXIF orientation says how the stored pixels are to be shown, which
  // HEIF says in its own rotation and mirror: readers of HEIF look only
  // there.
  const int orientation = metadata != nullptr ? ExifOrientation(metadata->m_exif) : 0;
  // heif_orientation numbers its values as EXIF does, so the cast is enough: 6 is a quarter turn
  // clockwise in both. Other values, among them the 0 used without metadata, leave the option at
  // its default.
  if (orientation >= 1 && orientation <= 8) {
    encoding->image_orientation = static_cast<heif_orientation>(orientation);
  }
  // The options keep just the pointer, so `nclx` has to live until the encoding call has returned.
  encoding->output_nclx_profile = nclx.get();
  // A YCbCr image is coded as it is, under its own description.
  if (options.m_lossless) heif_image_set_nclx_color_profile(image.get(), nclx.get());
  encoding->save_alpha_channel = 0;
  if (metadata != nullptr && !metadata->m_icc.empty()) {
    // "prof" is the colour box type for an embedded ICC profile.
    heif_image_set_raw_color_profile(image.get(), "prof", metadata->m_icc.data(),
                                     metadata->m_icc.size());
    // The nclx box beside the profile says how the samples were coded.
    encoding->save_two_colr_boxes_when_ICC_and_nclx_available = 1;
  }
  // Names the coded picture inside the context, so that EXIF and XMP can be attached to it.
  heif_image_handle* handle = nullptr;
  status =
      heif_context_encode_image(context.get(), image.get(), encoder.get(), encoding.get(), &handle);
  if (status.code != heif_error_Ok) {
    *error = Failure(status);
    return false;
  }
  // The samples are coded now; dropping the copy before the file is assembled in memory lowers the
  // peak.
  image.reset();
  if (metadata != nullptr && !metadata->m_exif.empty()) {
    status = heif_context_add_exif_metadata(context.get(), handle, metadata->m_exif.data(),
                                            static_cast<int>(metadata->m_exif.size()));
  }
  // `status` is still Ok from the encoding when there was no EXIF block, so XMP is added then too.
  // After a failed EXIF block it is skipped and that error is kept for the check below.
  if (status.code == heif_error_Ok && metadata != nullptr && !metadata->m_xmp.empty()) {
    status = heif_context_add_XMP_metadata(context.get(), handle, metadata->m_xmp.data(),
                                           static_cast<int>(metadata->m_xmp.size()));
  }
  // Released before the status is checked, so that one call serves both success and failure.
  heif_image_handle_release(handle);
  if (status.code != heif_error_Ok) {
    *error = Failure(status);
    return false;
  }
  FileWriter writer(fd);
  heif_writer output = {1, Written};
  status = heif_context_write(context.get(), &output, &writer);
  // Flushed and checked before libheif's status: when a write fails, libheif can only repeat
  // "write failed", while the writer has the system's reason, such as a full disk. Bytes still
  // held by the writer also go out here, so success cannot be reported earlier.
  if (!writer.Flush()) {
    *error = std::strerror(writer.Failure());
    return false;
  }
  if (status.code != heif_error_Ok) {
    *error = Failure(status);
    return false;
  }
  return true;
}

}  // namespace kiv
