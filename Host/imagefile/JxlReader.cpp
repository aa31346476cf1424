// JPEG XL through libjxl, which turns the picture as its header says,
// renders deeper samples as 8-bit by rounding and gives the colour space
// as an ICC profile; the pixels come in the file's own colour space. The decoder needs the file in
// memory: the file is read whole only once a prefix of it has shown that
// the picture fits the cap.
#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>
#include <lcms2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "ImageCodecs.h"
#include "LcmsProfile.h"
#include "OrderedStrips.h"
#include "UprightExif.h"
#include <kiv/ExifBlock.h>

namespace kiv {

namespace {

// Where the size is looked for first; a header behind large boxes is
// looked for in prefixes this many times longer each time.
const std::size_t kFirstPrefix = 1 << 16;
const std::size_t kPrefixGrowth = 8;
// libjxl's own, with room to spare: a 12-megapixel picture takes it 5
// bytes a pixel.
const std::uint64_t kWorkingBytesPerPixel = 16;
// The floats of a picture that lcms2 turns into its own colour space.
const std::uint64_t kFloatBytesPerPixel = 3 * sizeof(float);
// Profiles of real pictures are a few kilobytes; a larger one is left out
// rather than kept.
const std::size_t kMaxProfileBytes = 1 << 24;
const std::size_t kFirstBoxBytes = 1 << 16;

struct DecoderDeleter {
  void operator()(JxlDecoder* decoder) const { JxlDecoderDestroy(decoder); }
};
struct RunnerDeleter {
  void operator()(void* runner) const { JxlThreadParallelRunnerDestroy(runner); }
};

// The picture's size and kind from the first `size` bytes: 1 when known,
// 0 when more bytes are needed, -1 when the data is not a JPEG XL picture.
int BasicInfo(const unsigned char* data, std::size_t size, bool whole, JxlBasicInfo* info) {
  std::unique_ptr<JxlDecoder, DecoderDeleter> decoder(JxlDecoderCreate(nullptr));
  if (!decoder || JxlDecoderSubscribeEvents(decoder.get(), JXL_DEC_BASIC_INFO) != JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(decoder.get(), data, size) != JXL_DEC_SUCCESS) {
    return -1;
  }
  if (whole) JxlDecoderCloseInput(decoder.get());
  const JxlDecoderStatus status = JxlDecoderProcessInput(decoder.get());
  if (status == JXL_DEC_BASIC_INFO) {
    return JxlDecoderGetBasicInfo(decoder.get(), info) == JXL_DEC_SUCCESS ? 1 : -1;
  }
  return status == JXL_DEC_NEED_MORE_INPUT && !whole ? 0 : -1;
}

// A box being collected: its type and the bytes so far, within *budget.
class BoxCollector {
 public:
  explicit BoxCollector(std::uint64_t* budget) : m_budget(budget) {}

  // Starts collecting the box the decoder is at when it is one we keep.
  void Start(JxlDecoder* decoder, ImageMetadata* metadata) {
    Finish(decoder, metadata);
    JxlBoxType type;
    if (JxlDecoderGetBoxType(decoder, type, JXL_TRUE) != JXL_DEC_SUCCESS) return;
    const bool exif = std::memcmp(type, "Exif", 4) == 0 && metadata->m_exif.empty();
    const bool xmp = std::memcmp(type, "xml ", 4) == 0 && metadata->m_xmp.empty();
    if (!exif && !xmp) return;
    std::memcpy(m_type, type, 4);
    Grow(decoder, kFirstBoxBytes);
  }

  // More room for the box; one that would pass the budget is dropped.
  void More(JxlDecoder* decoder) {
    if (m_bytes.empty()) return;
    Grow(decoder, m_bytes.size());
  }

  // Puts a box collected whole where it belongs.
  void Finish(JxlDecoder* decoder, ImageMetadata* metadata) {
    if (m_bytes.empty()) return;
    const std::size_t unused = JxlDecoderReleaseBoxBuffer(decoder);
    const std::size_t used = m_bytes.size() - unused;
    if (std::memcmp(m_type, "Exif", 4) == 0) {
      metadata->m_exif = ExifFromOffsetBox(m_bytes.data(), used);
    } else {
      metadata->m_xmp.assign(m_bytes.begin(), m_bytes.begin() + static_cast<long>(used));
    }
    *m_budget -= std::min<std::uint64_t>(*m_budget, used);
    m_bytes.clear();
    m_bytes.shrink_to_fit();
  }

 private:
  void Grow(JxlDecoder* decoder, std::size_t more) {
    std::size_t filled = 0;
    if (!m_bytes.empty()) filled = m_bytes.size() - JxlDecoderReleaseBoxBuffer(decoder);
    if (filled + more > *m_budget) {
      m_bytes.clear();
      return;
    }
    m_bytes.resize(filled + more);
    JxlDecoderSetBoxBuffer(decoder, m_bytes.data() + filled, more);
  }

  std::uint64_t* m_budget;
  char m_type[4] = {};
  std::vector<unsigned char> m_bytes;
};

// The profile of `target`; empty when there is none or it is larger than
// kMaxProfileBytes or *budget, which it is taken from.
std::string ColourProfile(const JxlDecoder* decoder, JxlColorProfileTarget target,
                          std::uint64_t* budget) {
  std::size_t size = 0;
  if (JxlDecoderGetICCProfileSize(decoder, nullptr, target, &size) != JXL_DEC_SUCCESS ||
      size == 0 || size > kMaxProfileBytes || size > *budget) {
    return std::string();
  }
  std::string profile(size, '\0');
  if (JxlDecoderGetColorAsICCProfile(decoder, nullptr, target,
                                     reinterpret_cast<uint8_t*>(&profile[0]),
                                     size) != JXL_DEC_SUCCESS) {
    return std::string();
  }
  *budget -= size;
  return profile;
}

bool IsRgbProfile(const std::string& icc) {
  return icc.size() > 20 && icc.compare(16, 4, "RGB ") == 0;
}

cmsHPROFILE OpenProfile(const std::string& icc) {
  return cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
}

// Float samples in the profile `from` into the bitmap's 8-bit
// blue-green-red rows in the profile `to`; false when lcms2 cannot join
// the two.
bool Transform(const std::vector<float>& samples, const std::string& from, const std::string& to,
               BitmapBuffer* bitmap) {
  const LcmsProfile source(OpenProfile(from));
  const LcmsProfile target(OpenProfile(to));
  if (source.Get() == nullptr || target.Get() == nullptr) return false;
  cmsHTRANSFORM transform = cmsCreateTransform(source.Get(), TYPE_RGB_FLT, target.Get(), TYPE_BGR_8,
                                               INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
  if (transform == nullptr) return false;
  unsigned char* rows = bitmap->Lock(0, bitmap->Height());
  const std::size_t width = bitmap->Width();
  for (unsigned int y = 0; y < bitmap->Height(); ++y) {
    cmsDoTransform(transform, samples.data() + y * width * 3,
                   rows + std::size_t(y) * bitmap->Stride(), static_cast<cmsUInt32Number>(width));
  }
  bitmap->Unlock(rows);
  cmsDeleteTransform(transform);
  return true;
}

void SwapRedAndBlue(BitmapBuffer* bitmap, unsigned char* rows) {
  for (unsigned int y = 0; y < bitmap->Height(); ++y) {
    unsigned char* pixel = rows + std::size_t(y) * bitmap->Stride();
    for (unsigned int x = 0; x < bitmap->Width(); ++x, pixel += 3) std::swap(pixel[0], pixel[2]);
  }
}

// Where the decoded pixels go: straight into the bitmap's rows when they
// come in the file's own colour space, else in floats that lcms2 turns
// into it (libjxl renders a lossy picture whose profile it cannot describe
// in its own terms in linear sRGB).
class PixelOutput {
 public:
  explicit PixelOutput(BitmapBuffer* bitmap) : m_bitmap(bitmap) {}
  ~PixelOutput() {
    if (m_rows != nullptr) m_bitmap->Unlock(m_rows);
  }
  PixelOutput(const PixelOutput&) = delete;
  PixelOutput& operator=(const PixelOutput&) = delete;

  // At the colour event: asks for the file's own space where libjxl can
  // render it, and keeps the file's profile. The floats for lcms2 count
  // against *budget beside libjxl's working memory; without room for them
  // the pixels stay in libjxl's space, with its profile.
  void Choose(JxlDecoder* decoder, std::uint64_t* budget, ImageMetadata* metadata) {
    JxlColorEncoding original;
    if (JxlDecoderGetColorAsEncodedProfile(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                           &original) == JXL_DEC_SUCCESS) {
      JxlDecoderSetPreferredColorProfile(decoder, &original);
    }
    m_data = ColourProfile(decoder, JXL_COLOR_PROFILE_TARGET_DATA, budget);
    metadata->m_icc = m_data;
    std::uint64_t room = *budget;
    m_original = ColourProfile(decoder, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &room);
    const std::uint64_t pixels = std::uint64_t(m_bitmap->Width()) * m_bitmap->Height();
    const std::uint64_t floats = pixels * kFloatBytesPerPixel;
    if (!m_data.empty() && IsRgbProfile(m_data) && IsRgbProfile(m_original) &&
        m_original != m_data && floats + pixels * kWorkingBytesPerPixel <= room) {
      *budget = room - floats;
      metadata->m_icc = m_original;
    } else {
      m_original.clear();
    }
  }

  bool Set(JxlDecoder* decoder) {
    if (m_set) return false;
    m_set = true;
    const bool floats = !m_original.empty();
    const JxlPixelFormat format = {3, floats ? JXL_TYPE_FLOAT : JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN,
                                   floats ? 0u : 4u};
    std::size_t need = 0;
    const std::size_t have =
        floats ? std::size_t(m_bitmap->Width()) * m_bitmap->Height() * 3 * sizeof(float)
               : m_bitmap->ByteSize();
    if (JxlDecoderImageOutBufferSize(decoder, &format, &need) != JXL_DEC_SUCCESS || need > have) {
      return false;
    }
    void* buffer = nullptr;
    if (floats) {
      m_floats.resize(have / sizeof(float));
      buffer = m_floats.data();
    } else {
      m_rows = m_bitmap->Lock(0, m_bitmap->Height());
      buffer = m_rows;
    }
    return JxlDecoderSetImageOutBuffer(decoder, &format, buffer, have) == JXL_DEC_SUCCESS;
  }

  // The pixels into the bitmap; the profile given is the data's when the
  // file's cannot be reached.
  void Finish(ImageMetadata* metadata) {
    if (m_rows != nullptr) {
      SwapRedAndBlue(m_bitmap, m_rows);
      m_bitmap->Unlock(m_rows);
      m_rows = nullptr;
    } else if (!m_floats.empty() && !Transform(m_floats, m_data, m_original, m_bitmap)) {
      metadata->m_icc = m_data;
      Transform(m_floats, m_data, m_data, m_bitmap);
    }
  }

 private:
  BitmapBuffer* m_bitmap;
  unsigned char* m_rows = nullptr;
  std::vector<float> m_floats;
  std::string m_data;
  std::string m_original;
  bool m_set = false;
};

// Decodes the whole file in `data` into `bitmap`.
bool DecodeWhole(const unsigned char* data, std::size_t size, BitmapBuffer* bitmap,
                 ImageMetadata* metadata, std::string* error) {
  std::unique_ptr<JxlDecoder, DecoderDeleter> decoder(JxlDecoderCreate(nullptr));
  std::unique_ptr<void, RunnerDeleter> runner(
      JxlThreadParallelRunnerCreate(nullptr, EncoderThreads(0)));
  if (!decoder || !runner) {
    *error = "out of memory";
    return false;
  }
  const int events = JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE | JXL_DEC_BOX;
  if (JxlDecoderSubscribeEvents(decoder.get(), events) != JXL_DEC_SUCCESS ||
      JxlDecoderSetParallelRunner(decoder.get(), JxlThreadParallelRunner, runner.get()) !=
          JXL_DEC_SUCCESS ||
      JxlDecoderSetDecompressBoxes(decoder.get(), JXL_TRUE) != JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(decoder.get(), data, size) != JXL_DEC_SUCCESS) {
    *error = "incompatible libjxl";
    return false;
  }
  JxlDecoderCloseInput(decoder.get());
  const std::uint64_t held = std::uint64_t(bitmap->Stride()) * bitmap->Height() + size;
  std::uint64_t budget = held < kMaxBitmapBytes ? kMaxBitmapBytes - held : 0;
  BoxCollector box(&budget);
  PixelOutput output(bitmap);
  bool pixels = false;
  for (;;) {
    const JxlDecoderStatus status = JxlDecoderProcessInput(decoder.get());
    if (status == JXL_DEC_SUCCESS) break;
    switch (status) {
      case JXL_DEC_COLOR_ENCODING: output.Choose(decoder.get(), &budget, metadata); break;
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER:
        if (!output.Set(decoder.get())) {
          *error = "corrupt JPEG XL data: the picture is not of its stated size";
          return false;
        }
        break;
      case JXL_DEC_FULL_IMAGE: pixels = true; break;
      case JXL_DEC_BOX: box.Start(decoder.get(), metadata); break;
      case JXL_DEC_BOX_NEED_MORE_OUTPUT: box.More(decoder.get()); break;
      case JXL_DEC_NEED_MORE_INPUT: *error = "truncated JPEG XL data"; return false;
      default: *error = "corrupt JPEG XL data"; return false;
    }
  }
  box.Finish(decoder.get(), metadata);
  if (!pixels) {
    *error = "truncated JPEG XL data";
    return false;
  }
  output.Finish(metadata);
  return true;
}

}  // namespace

BitmapBuffer* DecodeJxl(ImageSource& source, ImageMetadata* metadata, std::string* error) {
  if (source.Size() > kMaxBitmapBytes) {
    *error = "image too large";
    return nullptr;
  }
  const std::size_t fileSize = static_cast<std::size_t>(source.Size());
  std::vector<unsigned char> file;
  JxlBasicInfo info;
  for (std::size_t prefix = std::min(kFirstPrefix, fileSize);; prefix *= kPrefixGrowth) {
    prefix = std::min(prefix, fileSize);
    file.resize(prefix);
    source.Seek(0);
    if (source.Read(file.data(), prefix) != prefix) {
      *error = "truncated JPEG XL data";
      return nullptr;
    }
    const int known = BasicInfo(file.data(), prefix, prefix == fileSize, &info);
    if (known > 0) break;
    if (known < 0) {
      *error = prefix == fileSize ? "truncated or corrupt JPEG XL data" : "corrupt JPEG XL data";
      return nullptr;
    }
  }
  const std::uint64_t width = info.xsize;
  const std::uint64_t height = info.ysize;
  if (info.have_animation) {
    *error = "unsupported JPEG XL kind (animation)";
    return nullptr;
  }
  if (!FitsMemoryCap(width, height, fileSize + width * height * kWorkingBytesPerPixel)) {
    *error = "image too large";
    return nullptr;
  }
  std::unique_ptr<BitmapBuffer> bitmap(NewRgbBitmap(width, height, error));
  if (!bitmap) return nullptr;
  const std::size_t had = file.size();
  file.resize(fileSize);
  source.Seek(had);
  if (source.Read(file.data() + had, fileSize - had) != fileSize - had) {
    *error = "truncated JPEG XL data";
    return nullptr;
  }
  if (!DecodeWhole(file.data(), file.size(), bitmap.get(), metadata, error)) return nullptr;
  // libjxl has turned the picture as its header says, which the EXIF
  // orientation repeats.
  MarkExifUpright(&metadata->m_exif);
  metadata->m_density = ExifPpi(metadata->m_exif);
  return bitmap.release();
}

}  // namespace kiv
