#include "UprightCopy.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

namespace kiv {

namespace {

const int kChannels = 3;

std::uint64_t PaddedRow(unsigned int width) {
  return (static_cast<std::uint64_t>(width) * kChannels + 3) & ~std::uint64_t(3);
}

// For each of `from` positions, the one of `to` (<= from) that covers it.
std::vector<unsigned int> CoverMap(unsigned int from, unsigned int to) {
  std::vector<unsigned int> map(from);
  for (unsigned int i = 0; i < from; ++i) {
    map[i] = static_cast<unsigned int>(static_cast<std::uint64_t>(i) * to / from);
  }
  return map;
}

// The box mean of the source into tightly packed rows of width x height.
bool Shrink(const BitmapBuffer& source, unsigned int width, unsigned int height,
            std::vector<unsigned char>* pixels) {
  const unsigned int sourceWidth = source.Width();
  const std::vector<unsigned int> columns = CoverMap(sourceWidth, width);
  const std::vector<unsigned int> rows = CoverMap(source.Height(), height);
  std::vector<std::uint64_t> sums(static_cast<std::size_t>(width) * kChannels);
  std::vector<std::uint64_t> counts(width);
  pixels->resize(static_cast<std::size_t>(width) * height * kChannels);
  const unsigned char* all = source.Lock(0, source.Height());
  if (all == nullptr) return false;
  unsigned int y = 0;
  for (unsigned int out = 0; out < height; ++out) {
    std::fill(sums.begin(), sums.end(), 0);
    std::fill(counts.begin(), counts.end(), 0);
    for (; y < source.Height() && rows[y] == out; ++y) {
      const unsigned char* pixel = all + static_cast<std::size_t>(y) * source.Stride();
      for (unsigned int x = 0; x < sourceWidth; ++x, pixel += kChannels) {
        std::uint64_t* sum = &sums[static_cast<std::size_t>(columns[x]) * kChannels];
        sum[0] += pixel[0];
        sum[1] += pixel[1];
        sum[2] += pixel[2];
        ++counts[columns[x]];
      }
    }
    unsigned char* target = pixels->data() + static_cast<std::size_t>(out) * width * kChannels;
    for (std::size_t i = 0; i < sums.size(); ++i) {
      const std::uint64_t count = counts[i / kChannels];
      target[i] = static_cast<unsigned char>((sums[i] + count / 2) / count);
    }
  }
  source.Unlock(all);
  return true;
}

// Where the pixel shown at (x, y) of the upright picture is stored in a
// picture of width x height with that orientation.
void StoredAt(int orientation, unsigned int width, unsigned int height, unsigned int x,
              unsigned int y, unsigned int* storedX, unsigned int* storedY) {
  switch (orientation) {
    case 2: *storedX = width - 1 - x, *storedY = y; break;
    case 3: *storedX = width - 1 - x, *storedY = height - 1 - y; break;
    case 4: *storedX = x, *storedY = height - 1 - y; break;
    case 5: *storedX = y, *storedY = x; break;
    case 6: *storedX = y, *storedY = height - 1 - x; break;
    case 7: *storedX = width - 1 - y, *storedY = height - 1 - x; break;
    case 8: *storedX = width - 1 - y, *storedY = x; break;
    default: *storedX = x, *storedY = y; break;
  }
}

}  // namespace

void ScaledSize(unsigned int width, unsigned int height, unsigned int longSide,
                unsigned int* scaledWidth, unsigned int* scaledHeight) {
  const unsigned int longer = width > height ? width : height;
  *scaledWidth = width;
  *scaledHeight = height;
  if (longSide == 0 || longer <= longSide) return;
  auto scale = [&](unsigned int side) {
    const std::uint64_t scaled =
        (static_cast<std::uint64_t>(side) * longSide * 2 + longer) / (2 * std::uint64_t(longer));
    return static_cast<unsigned int>(scaled > 0 || side == 0 ? scaled : 1);
  };
  *scaledWidth = scale(width);
  *scaledHeight = scale(height);
}

std::unique_ptr<BitmapBuffer> UprightCopy(const BitmapBuffer& source, int orientation,
                                          unsigned int longSide) {
  unsigned int width = 0, height = 0;
  ScaledSize(source.Width(), source.Height(), longSide, &width, &height);
  const bool turned = orientation >= 5 && orientation <= 8;
  const unsigned int uprightWidth = turned ? height : width;
  const unsigned int uprightHeight = turned ? width : height;
  const std::uint64_t stride = PaddedRow(uprightWidth);
  try {
    std::unique_ptr<BitmapBuffer> copy(new BitmapBuffer(uprightWidth, uprightHeight,
                                                        static_cast<unsigned int>(stride),
                                                        IMAGE_FORMAT_RGB24, 0, 0, nullptr, true));
    if (!copy->IsValid()) return nullptr;
    std::vector<unsigned char> small;
    if (!Shrink(source, width, height, &small)) return nullptr;
    unsigned char* rows = copy->Lock(0, uprightHeight);
    if (rows == nullptr) return nullptr;
    for (unsigned int y = 0; y < uprightHeight; ++y) {
      unsigned char* target = rows + y * stride;
      for (unsigned int x = 0; x < uprightWidth; ++x, target += kChannels) {
        unsigned int storedX = 0, storedY = 0;
        StoredAt(orientation, width, height, x, y, &storedX, &storedY);
        const unsigned char* pixel =
            small.data() + (static_cast<std::size_t>(storedY) * width + storedX) * kChannels;
        target[0] = pixel[0];
        target[1] = pixel[1];
        target[2] = pixel[2];
      }
    }
    copy->Unlock(rows);
    return copy;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace kiv
