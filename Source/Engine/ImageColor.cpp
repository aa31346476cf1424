#include "ImageColor.h"

#include <cstdlib>
#include <cstring>

#include "ChannelSums.h"
#include "OffsetKernels.h"
#include <kiv/HugePages.h>

namespace {

std::int32_t ClampOffset(std::int32_t value) {
  return value < -100 ? -100 : value > 100 ? 100 : value;
}

// The grey-world offsets from the channel sums of `width` x `height` pixels;
// *mean gets the grey level.
void EstimateFromSums(const float sums[3], std::uint32_t width, std::uint32_t height, float gain,
                      float* mean, tagColorInfo* info) {
  const float sumRed = sums[0], sumGreen = sums[1], sumBlue = sums[2];
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float meanRed = (sumRed / w) / h;
  const float meanGreen = (sumGreen / w) / h;
  const float meanBlue = (sumBlue / w) / h;
  *mean = ((meanRed + meanGreen) + meanBlue) / 3.0f;
  info->red = ClampOffset(static_cast<std::int32_t>((*mean - meanRed) * gain));
  info->green = ClampOffset(static_cast<std::int32_t>((*mean - meanGreen) * gain));
  info->blue = ClampOffset(static_cast<std::int32_t>((*mean - meanBlue) * gain));
}

}  // namespace

std::uint32_t ImageWidthBytes(std::uint32_t width, std::uint32_t bitsPerPixel,
                              std::uint32_t alignment) {
  const std::uint32_t mask = alignment * 8u - 1u;
  return ((width * bitsPerPixel + mask) & ~mask) >> 3;
}

CImageColor::CImageColor()
    : m_format(static_cast<ImageFormat>(-1)),
      m_data(nullptr),
      m_filled(0),
      m_bytesPerPixel(0),
      m_stride(0),
      m_width(0),
      m_height(0),
      m_offsetRed(0),
      m_offsetGreen(0),
      m_offsetBlue(0),
      m_mean(-1.0f),
      m_gain(0.5f),
      m_sums{0.0f, 0.0f, 0.0f},
      m_summedRows(0),
      m_sumKernel(nullptr) {}

CImageColor::~CImageColor() { std::free(m_data); }

std::int32_t CImageColor::CreateUnbuffered(ImageFormat format, std::uint32_t width,
                                           std::uint32_t height, std::uint32_t alignment) {
  m_filled = 0;
  m_summedRows = 0;
  kiv::ChannelPositions channels;
  if (!kiv::FormatChannels(format, &channels)) {
    m_format = static_cast<ImageFormat>(-1);
    return 0;
  }
  const std::uint32_t bytesPerPixel = kiv::FormatBitsPerPixel(format) / 8;
  m_bytesPerPixel = bytesPerPixel;
  m_width = width;
  m_height = height;
  m_format = format;
  m_stride = ImageWidthBytes(width, bytesPerPixel * 8, alignment);
  std::free(m_data);
  m_data = nullptr;
  return 1;
}

std::int32_t CImageColor::Create(ImageFormat format, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t alignment) {
  if (CreateUnbuffered(format, width, height, alignment) == 0) return 0;
  // A work buffer whose size does not fit in 32 bits would wrap the fill
  // arithmetic; it counts as an allocation failure.
  const std::uint64_t size = static_cast<std::uint64_t>(m_stride) * m_height;
  if (size <= UINT32_MAX) {
    m_data = static_cast<unsigned char*>(std::malloc(size));
    // A fresh block written once from end to end.
    kiv::AdviseHugePages(m_data, size);
  }
  return 1;
}

std::int32_t CImageColor::AddData(std::uint32_t rows, const unsigned char* band,
                                  FilterStage stage) {
  if (m_data == nullptr) return 0;
  switch (stage) {
    case STAGE_FIRST:
      m_mean = -1.0f;
      m_filled = 0;
      break;
    case STAGE_NEXT:
    case STAGE_LAST: break;
    default: return 0;
  }
  const std::uint64_t bytes = static_cast<std::uint64_t>(rows) * m_stride;
  const std::uint64_t capacity = static_cast<std::uint64_t>(m_stride) * m_height;
  if (m_filled + bytes > capacity) return 0;
  if (bytes != 0) std::memcpy(m_data + m_filled, band, bytes);
  m_filled += static_cast<std::uint32_t>(bytes);
  return 1;
}

std::int32_t CImageColor::GetBestColor(tagColorInfo* info, const tagIMAGE_RECT* rect) {
  if (info == nullptr) return 0;
  const std::uint32_t appended = m_stride != 0 ? m_filled / m_stride : m_height;
  std::uint32_t left = 0, top = 0, right = m_width, bottom = appended;
  if (rect != nullptr) {
    // Clip to the rows appended and the pixels of a row, so that nothing
    // outside them is read.
    left = rect->left < m_width ? rect->left : m_width;
    right = rect->right < m_width ? rect->right : m_width;
    top = rect->top < appended ? rect->top : appended;
    bottom = rect->bottom < appended ? rect->bottom : appended;
    if (right < left) right = left;
    if (bottom < top) bottom = top;
    if (m_stride == 0) bottom = top;
  }
  const std::uint32_t width = right - left;
  const std::uint32_t height = bottom - top;
  if (width == 0 || height == 0) return 0;
  // Rows shorter than their pixels (alignment 0, or one that wraps the
  // mask) hold no whole row to measure.
  if (static_cast<std::uint64_t>(m_width) * m_bytesPerPixel > m_stride) return 0;
  kiv::ChannelPositions channels;
  if (!kiv::FormatChannels(m_format, &channels)) return 0;

  // Sums in the order of the plain loop: rows, then columns, three float
  // additions per pixel. Whole unpadded rows are one long row.
  const unsigned positions[3] = {channels.red, channels.green, channels.blue};
  float sums[3] = {0.0f, 0.0f, 0.0f};
  const unsigned char* first = m_data + static_cast<std::uint64_t>(top) * m_stride +
                               static_cast<std::uint64_t>(left) * m_bytesPerPixel;
  std::size_t runWidth = width, runs = height;
  if (static_cast<std::uint64_t>(width) * m_bytesPerPixel == m_stride) {
    runWidth = static_cast<std::size_t>(width) * height;
    runs = 1;
  }
  kiv::ChosenSumChannels()(first, runWidth, runs, m_stride, m_bytesPerPixel, positions, sums);
  EstimateFromSums(sums, width, height, m_gain, &m_mean, info);
  return 1;
}

std::int32_t CImageColor::SumData(std::uint32_t rows, const unsigned char* band,
                                  FilterStage stage) {
  kiv::ChannelPositions channels;
  if (!kiv::FormatChannels(m_format, &channels)) return 0;
  switch (stage) {
    case STAGE_FIRST:
      m_mean = -1.0f;
      m_summedRows = 0;
      m_sums[0] = m_sums[1] = m_sums[2] = 0.0f;
      break;
    case STAGE_NEXT:
    case STAGE_LAST: break;
    default: return 0;
  }
  if (static_cast<std::uint64_t>(m_summedRows) + rows > m_height) return 0;
  m_summedRows += rows;
  // Rows shorter than their pixels are never measured (GetSummedColor
  // refuses them), so there is nothing to add.
  const std::uint64_t pixelBytes = static_cast<std::uint64_t>(m_width) * m_bytesPerPixel;
  if (rows == 0 || m_width == 0 || pixelBytes > m_stride) return 1;
  const unsigned positions[3] = {channels.red, channels.green, channels.blue};
  std::size_t runWidth = m_width, runs = rows;
  if (pixelBytes == m_stride) {
    runWidth = static_cast<std::size_t>(m_width) * rows;
    runs = 1;
  }
  const kiv::SumChannelsFn kernel = m_sumKernel != nullptr ? m_sumKernel : kiv::ChosenSumChannels();
  kernel(band, runWidth, runs, m_stride, m_bytesPerPixel, positions, m_sums);
  return 1;
}

std::int32_t CImageColor::GetSummedColor(tagColorInfo* info) {
  // Rows are only counted in a format with red, green and blue (SumData).
  if (info == nullptr || m_width == 0 || m_summedRows == 0) return 0;
  if (static_cast<std::uint64_t>(m_width) * m_bytesPerPixel > m_stride) return 0;
  EstimateFromSums(m_sums, m_width, m_summedRows, m_gain, &m_mean, info);
  return 1;
}

void CImageColor::SetColorValue(tagColorInfo info) {
  m_offsetRed = ClampOffset(info.red);
  m_offsetGreen = ClampOffset(info.green);
  m_offsetBlue = ClampOffset(info.blue);
}

std::int32_t CImageColor::Apply(std::uint32_t rows, const unsigned char* source,
                                unsigned char* destination) {
  const std::uint64_t bytes = static_cast<std::uint64_t>(rows) * m_stride;
  if (bytes == 0) return 0;
  kiv::ChannelPositions channels;
  if (!kiv::FormatChannels(m_format, &channels)) return -1;
  const unsigned positions[3] = {channels.red, channels.green, channels.blue};
  const std::int32_t offsets[3] = {m_offsetRed, m_offsetGreen, m_offsetBlue};
  kiv::OffsetPattern pattern;
  kiv::MakeOffsetPattern(m_bytesPerPixel, positions, offsets, &pattern);
  const std::uint32_t groupBytes = m_stride / m_bytesPerPixel * m_bytesPerPixel;
  if (groupBytes == m_stride) {
    // Pixels run on from row to row: the band is one run.
    kiv::ApplyOffsets(pattern, source, destination, bytes);
  } else {
    for (std::uint32_t r = 0; r < rows; ++r) {
      const unsigned char* in = source + static_cast<std::uint64_t>(r) * m_stride;
      unsigned char* out = destination + static_cast<std::uint64_t>(r) * m_stride;
      kiv::ApplyOffsets(pattern, in, out, groupBytes);
      // Bytes after the last whole group belong to no pixel: keep the
      // source's.
      for (std::uint32_t i = groupBytes; i < m_stride; ++i) out[i] = in[i];
    }
  }
  // Bands of 2 GiB or more saturate, so a success never reads as -1.
  return bytes > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(bytes);
}
