// JPEG XL through libjxl: lossy at a distance from the quality as cjxl maps
// it, or lossless (modular, the exact samples). EXIF and XMP go in boxes of
// the container, the profile in the codestream.
#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "ImageEncoders.h"
#include <kiv/ExifBlock.h>
#include <kiv/WriteAll.h>

namespace kiv {

namespace {

// One mebibyte. WriteOutput reuses a single buffer of this size for the whole file, so its own
// memory use does not grow with the picture.
const std::size_t kOutputChunk = 1 << 20;

struct EncoderDeleter {
  void operator()(JxlEncoder* encoder) const { JxlEncoderDestroy(encoder); }
};
struct RunnerDeleter {
  void operator()(void* runner) const { JxlThreadParallelRunnerDestroy(runner); }
};

// cjxl's mapping of JPEG qualities to butteraugli distances: 1.0 (visually
// lossless) at 90, linear above 30, a parabola below.
float Distance(int quality) {
  // Quality 90 gives 0.1 + 10 * 0.09 = 1.0. Quality 100 gives 0.1 rather than 0, so the top lossy
  // setting is still lossy; exact samples come only through m_lossless.
  if (quality >= 30) return static_cast<float>(0.1 + (100 - quality) * 0.09);
  // The two branches meet: at 30 this is 15.9 - 34.5 + 25 = 6.4, as is the line above. Quality 0
  // gives 25, the largest distance libjxl accepts.
  return static_cast<float>(53.0 / 3000.0 * quality * quality - 23.0 / 20.0 * quality + 25.0);
}

// The EXIF box holds the offset of the TIFF header first: none.
std::string ExifBox(const std::string& exif) { return std::string(4, '\0') + exif; }

bool AddBox(JxlEncoder* encoder, const char* type, const std::string& bytes) {
  // Missing metadata counts as success, so the caller can pass each field without testing it and
  // no empty box is made.
  if (bytes.empty()) return true;
  // `type` must have four characters, hence the trailing space in "xml ". JXL_FALSE stores the
  // bytes as they are, not Brotli-compressed.
  return JxlEncoderAddBox(encoder, type, reinterpret_cast<const uint8_t*>(bytes.data()),
                          bytes.size(), JXL_FALSE) == JXL_ENC_SUCCESS;
}

// Needs the basic info set first. A refused profile is not an error, since the sRGB path below is
// then tried; false means that libjxl refused sRGB too.
bool SetColour(JxlEncoder* encoder, const ImageMetadata* metadata) {
  if (metadata != nullptr && !metadata->m_icc.empty() &&
      JxlEncoderSetICCProfile(encoder, reinterpret_cast<const uint8_t*>(metadata->m_icc.data()),
                              metadata->m_icc.size()) == JXL_ENC_SUCCESS) {
    return true;
  }
  // No profile, or one libjxl cannot use for RGB: the pixels are taken as
  // sRGB, as other readers would take them.
  JxlColorEncoding srgb;
  JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
  return JxlEncoderSetColorEncoding(encoder, &srgb) == JXL_ENC_SUCCESS;
}

struct DecoderDeleter {
  void operator()(JxlDecoder* decoder) const { JxlDecoderDestroy(decoder); }
};

// A 1x1 picture with `icc` as its profile, whole in memory; empty when
// libjxl refuses it.
std::string TinyFile(const std::string& icc) {
  // Goes through the same libjxl steps as WriteJxl, in the same order, but for one pixel and with
  // no thread runner, so testing a profile costs little.
  std::unique_ptr<JxlEncoder, EncoderDeleter> encoder(JxlEncoderCreate(nullptr));
  if (!encoder) return std::string();
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = info.ysize = 1;
  info.bits_per_sample = 8;
  info.num_color_channels = 3;
  // Lossless coding requires the original profile to be kept, and it is the one JxlKeepsProfile
  // asks the decoder for.
  info.uses_original_profile = JXL_TRUE;
  const unsigned char pixel[3] = {0, 0, 0};
  const JxlPixelFormat format = {3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  if (JxlEncoderSetBasicInfo(encoder.get(), &info) != JXL_ENC_SUCCESS ||
      JxlEncoderSetICCProfile(encoder.get(), reinterpret_cast<const uint8_t*>(icc.data()),
                              icc.size()) != JXL_ENC_SUCCESS) {
    return std::string();
  }
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder.get(), nullptr);
  if (settings == nullptr || JxlEncoderSetFrameLossless(settings, JXL_TRUE) != JXL_ENC_SUCCESS ||
      JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, 1) !=
          JXL_ENC_SUCCESS ||
      JxlEncoderAddImageFrame(settings, &format, pixel, sizeof pixel) != JXL_ENC_SUCCESS) {
    return std::string();
  }
  JxlEncoderCloseInput(encoder.get());
  // The profile's size plus 4096 bytes for the headers and the single pixel. There is no loop to
  // enlarge the buffer: if it were too small, libjxl would ask for more output instead of
  // reporting success, and the result would be empty.
  std::string file(icc.size() + 4096, '\0');
  uint8_t* next = reinterpret_cast<uint8_t*>(&file[0]);
  size_t room = file.size();
  if (JxlEncoderProcessOutput(encoder.get(), &next, &room) != JXL_ENC_SUCCESS) return std::string();
  // `room` now holds the bytes left unused, so the difference is the file's real length.
  file.resize(file.size() - room);
  return file;
}

// Each round gives libjxl the whole buffer again and writes what it filled. A failure can come
// after earlier chunks have reached `fd`, so the caller may be left with a partial file.
bool WriteOutput(JxlEncoder* encoder, int fd, std::string* error) {
  std::vector<uint8_t> chunk(kOutputChunk);
  for (;;) {
    uint8_t* next = chunk.data();
    size_t room = chunk.size();
    const JxlEncoderStatus status = JxlEncoderProcessOutput(encoder, &next, &room);
    if (status == JXL_ENC_ERROR) {
      *error = "cannot encode JPEG XL data";
      return false;
    }
    // libjxl lowers `room` as it writes. If it used 300 bytes of the chunk, room is 1048276 and
    // produced is 300.
    const std::size_t produced = chunk.size() - room;
    if (produced > 0 && !WriteAll(fd, chunk.data(), produced)) {
      *error = std::strerror(errno);
      return false;
    }
    // Tested only after the write, because the call that reports success can also deliver the last
    // bytes. The other status, a request for more output, goes round again.
    if (status == JXL_ENC_SUCCESS) return true;
  }
}

}  // namespace

// Finds out by a round trip: TinyFile encodes the profile, the decoder reads it back, and the
// answer is true only when the bytes are identical. A failure on the way also gives false.
bool JxlKeepsProfile(const std::string& icc) {
  const std::string file = TinyFile(icc);
  std::unique_ptr<JxlDecoder, DecoderDeleter> decoder(JxlDecoderCreate(nullptr));
  // TinyFile's empty result means libjxl refused the profile, so there is nothing to decode.
  if (file.empty() || !decoder ||
      JxlDecoderSubscribeEvents(decoder.get(), JXL_DEC_COLOR_ENCODING) != JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(decoder.get(), reinterpret_cast<const uint8_t*>(file.data()),
                         file.size()) != JXL_DEC_SUCCESS) {
    return false;
  }
  JxlDecoderCloseInput(decoder.get());
  std::size_t size = 0;
  // The colour encoding is the only event subscribed to, so decoding stops there, before the
  // pixel. A differing size already settles the answer and spares the copy.
  if (JxlDecoderProcessInput(decoder.get()) != JXL_DEC_COLOR_ENCODING ||
      JxlDecoderGetICCProfileSize(decoder.get(), nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                  &size) != JXL_DEC_SUCCESS ||
      size != icc.size()) {
    return false;
  }
  std::string back(size, '\0');
  return JxlDecoderGetColorAsICCProfile(decoder.get(), nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                        reinterpret_cast<uint8_t*>(&back[0]),
                                        size) == JXL_DEC_SUCCESS &&
         back == icc;
}

bool WriteJxl(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
              unsigned int stride, const ImageMetadata* metadata, const PhotoEncodeOptions& options,
              std::string* error) {
  // Both handles free themselves on every return below, so the error paths need no clean-up.
  std::unique_ptr<JxlEncoder, EncoderDeleter> encoder(JxlEncoderCreate(nullptr));
  std::unique_ptr<void, RunnerDeleter> runner(
      JxlThreadParallelRunnerCreate(nullptr, options.m_threads));
  std::vector<unsigned char> rgb;
  // Widened before multiplying: 40000 x 40000 x 3 is 4.8 billion, beyond 32 bits. Reserving it all
  // keeps the loop below from reallocating.
  rgb.reserve(std::size_t(width) * height * 3);
  if (!encoder || !runner) {
    *error = "out of memory";
    return false;
  }
  for (unsigned int y = 0; y < height; ++y) {
    // Rows start `stride` bytes apart, which may be more than width * 3; the padding is never
    // copied.
    const unsigned char* in = rows + std::size_t(y) * stride;
    for (unsigned int x = 0; x < width; ++x, in += 3) {
      // The input is in blue, green, red order and libjxl takes red, green, blue.
      rgb.push_back(in[2]);
      rgb.push_back(in[1]);
      rgb.push_back(in[0]);
    }
  }
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = width;
  info.ysize = height;
  info.bits_per_sample = 8;
  info.num_color_channels = 3;
  // Lossless frames need this true, as libjxl would otherwise convert the samples to its own XYB
  // colour space. Lossy frames use that conversion to compress better.
  info.uses_original_profile = options.m_lossless ? JXL_TRUE : JXL_FALSE;
  // How the stored pixels are to be shown, in the codestream's own header,
  // which JPEG XL readers follow.
  const int orientation = metadata != nullptr ? ExifOrientation(metadata->m_exif) : 0;
  // EXIF and JxlOrientation number the eight orientations alike, so the cast is enough. Other
  // values, including the 0 used without metadata, leave the default set by
  // JxlEncoderInitBasicInfo.
  if (orientation >= 1 && orientation <= 8)
    info.orientation = static_cast<JxlOrientation>(orientation);
  // The order matters: SetColour works only once the basic info is set.
  if (JxlEncoderSetParallelRunner(encoder.get(), JxlThreadParallelRunner, runner.get()) !=
          JXL_ENC_SUCCESS ||
      JxlEncoderSetBasicInfo(encoder.get(), &info) != JXL_ENC_SUCCESS ||
      !SetColour(encoder.get(), metadata)) {
    *error = "cannot encode JPEG XL data (picture refused by libjxl)";
    return false;
  }
  // Boxes are switched on only when there is something to put in them, since they force the
  // container format; without them libjxl may write a bare codestream.
  const bool boxes = metadata != nullptr && (!metadata->m_exif.empty() || !metadata->m_xmp.empty());
  if (boxes && (JxlEncoderUseBoxes(encoder.get()) != JXL_ENC_SUCCESS ||
                !AddBox(encoder.get(), "Exif",
                        metadata->m_exif.empty() ? std::string() : ExifBox(metadata->m_exif)) ||
                !AddBox(encoder.get(), "xml ", metadata->m_xmp))) {
    *error = "cannot encode JPEG XL data (metadata refused by libjxl)";
    return false;
  }
  // Says that no more boxes follow; the frame can still be added.
  if (boxes) JxlEncoderCloseBoxes(encoder.get());
  // The settings belong to the encoder and are freed with it, so they get no deleter.
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder.get(), nullptr);
  // With m_lossless set, m_quality is not looked at.
  const bool set =
      settings != nullptr &&
      (options.m_lossless
           ? JxlEncoderSetFrameLossless(settings, JXL_TRUE) == JXL_ENC_SUCCESS
           : JxlEncoderSetFrameDistance(settings, Distance(options.m_quality)) == JXL_ENC_SUCCESS);
  // The final 0 means rows without padding, which is how `rgb` was filled. Byte order has no
  // effect on 8-bit samples.
  const JxlPixelFormat format = {3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  if (!set ||
      JxlEncoderAddImageFrame(settings, &format, rgb.data(), rgb.size()) != JXL_ENC_SUCCESS) {
    *error = "cannot encode JPEG XL data (picture refused by libjxl)";
    return false;
  }
  // Without this libjxl would wait for more frames and never finish the file.
  JxlEncoderCloseInput(encoder.get());
  // The first write to `fd`: any failure before this point leaves it untouched.
  return WriteOutput(encoder.get(), fd, error);
}

}  // namespace kiv
