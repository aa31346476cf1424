// The colour engine: buffers the rows of an image or sums them where they
// lie, estimates grey-world channel offsets from them and adds channel
// offsets to bands of pixels.
// It knows nothing of Lua or of bitmaps; it takes plain rows, and of the
// host only the pixel formats.
#ifndef KIV_IMAGECOLOR_H
#define KIV_IMAGECOLOR_H

#include <cstdint>

#include "ChannelSums.h"
#include "EngineExport.h"
#include <kiv/ImageFormat.h>

// Channel offsets, each within -100..100.
struct tagColorInfo {
  std::int32_t red;
  std::int32_t green;
  std::int32_t blue;
};

// A region of the buffered image; right and bottom lie outside it.
struct tagIMAGE_RECT {
  std::uint32_t left;
  std::uint32_t top;
  std::uint32_t right;
  std::uint32_t bottom;
};

// Where a band stands in the image handed to AddData.
enum FilterStage : std::int32_t { STAGE_FIRST = 0, STAGE_NEXT = 1, STAGE_LAST = 2 };

// Bytes per row: with mask = alignment x 8 - 1, the row's bits plus mask,
// the mask's bits cleared, divided by 8; for a power-of-two alignment, the
// row rounded up to a multiple of that many bytes. All in unsigned 32-bit
// arithmetic, so results may wrap.
KIV_ENGINE_API std::uint32_t ImageWidthBytes(std::uint32_t width, std::uint32_t bitsPerPixel,
                                             std::uint32_t alignment);

class KIV_ENGINE_API CImageColor {
 public:
  CImageColor();
  ~CImageColor();
  CImageColor(const CImageColor&) = delete;
  CImageColor& operator=(const CImageColor&) = delete;

  // Fixes format and geometry and allocates the work buffer (stride x
  // height bytes). 1 when the format is one of 0..4, else 0. A failed
  // allocation still returns 1 and leaves no buffer.
  std::int32_t Create(ImageFormat format, std::uint32_t width, std::uint32_t height,
                      std::uint32_t alignment);
  // As Create, without the work buffer, for callers that only use SumData
  // and Apply, which read rows where they lie; AddData then appends nothing.
  std::int32_t CreateUnbuffered(ImageFormat format, std::uint32_t width, std::uint32_t height,
                                std::uint32_t alignment);
  // Appends `rows` whole rows of Stride() bytes; 1 when appended, else 0.
  std::int32_t AddData(std::uint32_t rows, const unsigned char* band, FilterStage stage);
  // Grey-world offsets over the rows appended so far (or a region of them);
  // 1 when `info` was written, else 0.
  std::int32_t GetBestColor(tagColorInfo* info, const tagIMAGE_RECT* rect);
  // The estimate without buffering: SumData adds `rows` whole rows of
  // Stride() bytes at `band` to running channel sums, in the order in which
  // GetBestColor adds the same rows, and GetSummedColor then writes what
  // GetBestColor(info, nullptr) would write after AddData of the same bands,
  // bit for bit. Stages, row limits and results are those of AddData.
  std::int32_t SumData(std::uint32_t rows, const unsigned char* band, FilterStage stage);
  std::int32_t GetSummedColor(tagColorInfo* info);
  // The kernel SumData uses, for comparing kernels; null: the fastest one.
  void UseSumKernel(kiv::SumChannelsFn kernel) { m_sumKernel = kernel; }
  // Stores the offsets, each clamped to -100..100.
  void SetColorValue(tagColorInfo info);
  // Adds the offsets to `rows` rows of Stride() bytes from `source` into
  // `destination` (which may be `source`), saturating to 0..255. Returns
  // the bytes covered in each buffer, or -1 without a valid format.
  std::int32_t Apply(std::uint32_t rows, const unsigned char* source, unsigned char* destination);

  ImageFormat Format() const { return m_format; }
  std::uint32_t BytesPerPixel() const { return m_bytesPerPixel; }
  std::uint32_t Stride() const { return m_stride; }
  std::uint32_t Filled() const { return m_filled; }
  const unsigned char* Data() const { return m_data; }
  float Mean() const { return m_mean; }
  tagColorInfo ColorValue() const { return {m_offsetRed, m_offsetGreen, m_offsetBlue}; }

 private:
  ImageFormat m_format;
  unsigned char* m_data;
  std::uint32_t m_filled;
  std::uint32_t m_bytesPerPixel;
  std::uint32_t m_stride;
  std::uint32_t m_width;
  std::uint32_t m_height;
  std::int32_t m_offsetRed;
  std::int32_t m_offsetGreen;
  std::int32_t m_offsetBlue;
  float m_mean;
  float m_gain;
  float m_sums[3];
  std::uint32_t m_summedRows;
  kiv::SumChannelsFn m_sumKernel;
};

#endif
