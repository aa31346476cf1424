// JPEG XL through libjxl, which turns the picture as its header says,
// renders deeper samples as 8-bit by rounding and gives the colour of the
// pixels it delivers as an ICC profile. The decoder needs the file in
// memory: the file is read whole only once a prefix of it has shown that
// the picture fits the cap.
#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "ImageCodecs.h"
#include "UprightExif.h"
#include <kiv/ExifBlock.h>

namespace kiv {

namespace {

// Where the size is looked for first; a header behind large boxes is
// looked for in prefixes this many times longer each time.
const std::size_t kFirstPrefix = 1 << 16;
const std::size_t kPrefixGrowth = 8;
// libjxl renders the picture in 32-bit float planes, with buffers for the
// groups being decoded beside them.
const std::uint64_t kWorkingBytesPerPixel = 16;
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

// The profile of the decoded pixels; empty when there is none or it is
// larger than kMaxProfileBytes or *budget.
std::string ColourProfile(const JxlDecoder* decoder, std::uint64_t* budget) {
  std::size_t size = 0;
  if (JxlDecoderGetICCProfileSize(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) !=
          JXL_DEC_SUCCESS ||
      size == 0 || size > kMaxProfileBytes || size > *budget) {
    return std::string();
  }
  std::string profile(size, '\0');
  if (JxlDecoderGetColorAsICCProfile(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                     reinterpret_cast<uint8_t*>(&profile[0]),
                                     size) != JXL_DEC_SUCCESS) {
    return std::string();
  }
  *budget -= size;
  return profile;
}

void SwapRedAndBlue(BitmapBuffer* bitmap, unsigned char* rows) {
  for (unsigned int y = 0; y < bitmap->Height(); ++y) {
    unsigned char* pixel = rows + std::size_t(y) * bitmap->Stride();
    for (unsigned int x = 0; x < bitmap->Width(); ++x, pixel += 3) std::swap(pixel[0], pixel[2]);
  }
}

// Decodes the whole file in `data` into `bitmap`.
bool DecodeWhole(const unsigned char* data, std::size_t size, BitmapBuffer* bitmap,
                 ImageMetadata* metadata, std::string* error) {
  std::unique_ptr<JxlDecoder, DecoderDeleter> decoder(JxlDecoderCreate(nullptr));
  std::unique_ptr<void, RunnerDeleter> runner(
      JxlThreadParallelRunnerCreate(nullptr, JxlThreadParallelRunnerDefaultNumWorkerThreads()));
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
  const JxlPixelFormat format = {3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 4};
  unsigned char* rows = nullptr;
  bool pixels = false;
  for (;;) {
    const JxlDecoderStatus status = JxlDecoderProcessInput(decoder.get());
    if (status == JXL_DEC_SUCCESS) break;
    switch (status) {
      case JXL_DEC_COLOR_ENCODING: metadata->m_icc = ColourProfile(decoder.get(), &budget); break;
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        std::size_t need = 0;
        if (rows != nullptr ||
            JxlDecoderImageOutBufferSize(decoder.get(), &format, &need) != JXL_DEC_SUCCESS ||
            need > bitmap->ByteSize()) {
          *error = "corrupt JPEG XL data: the picture is not of its stated size";
          return false;
        }
        rows = bitmap->Lock(0, bitmap->Height());
        JxlDecoderSetImageOutBuffer(decoder.get(), &format, rows, bitmap->ByteSize());
        break;
      }
      case JXL_DEC_FULL_IMAGE: pixels = true; break;
      case JXL_DEC_BOX: box.Start(decoder.get(), metadata); break;
      case JXL_DEC_BOX_NEED_MORE_OUTPUT: box.More(decoder.get()); break;
      case JXL_DEC_NEED_MORE_INPUT:
        if (rows != nullptr) bitmap->Unlock(rows);
        *error = "truncated JPEG XL data";
        return false;
      default:
        if (rows != nullptr) bitmap->Unlock(rows);
        *error = "corrupt JPEG XL data";
        return false;
    }
  }
  box.Finish(decoder.get(), metadata);
  if (rows != nullptr) {
    SwapRedAndBlue(bitmap, rows);
    bitmap->Unlock(rows);
  }
  if (!pixels) {
    *error = "truncated JPEG XL data";
    return false;
  }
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
