/*
 * Makes a reduced, upright 24-bit copy of a bitmap in two passes. UprightCopy gets the reduced
 * sides from ScaledSize, still in the stored orientation, and Shrink averages the source into a
 * tightly packed buffer of that size. StoredAt then names, for each pixel of the result, the
 * buffer pixel to fetch. Because the turn comes last, the source is read row by row and only the
 * reduced picture is read out of order.
 */
#include "UprightCopy.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

namespace kiv {

namespace {

const int kChannels = 3;

std::uint64_t PaddedRow(unsigned int width) {
  // Rounds the row up to a multiple of four bytes: width 5 gives 15 bytes, stored as 16.
  return (static_cast<std::uint64_t>(width) * kChannels + 3) & ~std::uint64_t(3);
}

// Where each of the `to` (<= from) blocks that cover `from` positions
// starts, and the end of the last: position i lies in block i * to / from.
std::vector<std::size_t> BlockStarts(unsigned int from, unsigned int to) {
  std::vector<std::size_t> starts(static_cast<std::size_t>(to) + 1);
  for (std::size_t c = 0; c <= to; ++c) {
    // This is c * from / to rounded up, the first position belonging to block c. With from 5 and
    // to 2 the starts are 0, 3, 5: blocks of three and two positions. As to <= from, no block is
    // empty.
    starts[c] = static_cast<std::size_t>((c * from + to - 1) / to);
  }
  return starts;
}

// The box mean of the source into tightly packed rows of width x height:
// each block of a row summed in registers, then the rows of a block added.
bool Shrink(const BitmapBuffer& source, unsigned int width, unsigned int height,
            std::vector<unsigned char>* pixels) {
  pixels->resize(static_cast<std::size_t>(width) * height * kChannels);
  // An empty picture must leave here, since BlockStarts divides by these sides.
  if (width == 0 || height == 0) return true;
  const std::vector<std::size_t> columns = BlockStarts(source.Width(), width);
  const std::vector<std::size_t> rows = BlockStarts(source.Height(), height);
  std::vector<std::uint64_t> sums(static_cast<std::size_t>(width) * kChannels);
  // Locked after the last allocation, so that a bad_alloc cannot leave the source locked.
  const unsigned char* all = source.Lock(0, source.Height());
  if (all == nullptr) return false;
  for (unsigned int out = 0; out < height; ++out) {
    std::fill(sums.begin(), sums.end(), 0);
    for (std::size_t y = rows[out]; y < rows[out + 1]; ++y) {
      const unsigned char* row = all + y * source.Stride();
      for (unsigned int c = 0; c < width; ++c) {
        std::uint64_t first = 0, second = 0, third = 0;
        for (const unsigned char* pixel = row + columns[c] * kChannels;
             pixel < row + columns[c + 1] * kChannels; pixel += kChannels) {
          first += pixel[0];
          second += pixel[1];
          third += pixel[2];
        }
        sums[c * kChannels] += first;
        sums[c * kChannels + 1] += second;
        sums[c * kChannels + 2] += third;
      }
    }
    unsigned char* target = pixels->data() + static_cast<std::size_t>(out) * width * kChannels;
    for (unsigned int c = 0; c < width; ++c) {
      const std::uint64_t count = (rows[out + 1] - rows[out]) * (columns[c + 1] - columns[c]);
      for (int k = 0; k < kChannels; ++k) {
        // Half the count rounds the mean to the nearest value, halves upward: a sum of 10 over 4
        // pixels gives 3.
        target[c * kChannels + k] =
            static_cast<unsigned char>((sums[c * kChannels + k] + count / 2) / count);
      }
    }
  }
  source.Unlock(all);
  return true;
}

// Where the pixel shown at (x, y) of the upright picture is stored in a
// picture of width x height with that orientation.
void StoredAt(int orientation, unsigned int width, unsigned int height, unsigned int x,
              unsigned int y, unsigned int* storedX, unsigned int* storedY) {
  // For 5 to 8 the sides are swapped, so x runs below height and y below width. With orientation 6
  // and a stored 4 x 3 picture, upright (0, 0) comes from stored (0, 2), the bottom left.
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
    // Rounds to nearest, and the longer side becomes exactly longSide. For 4000 x 3 with longSide
    // 100, the short side computes to 0 and is raised to 1.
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
        // The buffer keeps the stored orientation and has no row padding, so its row length is
        // width, not uprightWidth or stride.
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
