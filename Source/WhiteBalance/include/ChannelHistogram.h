// How often each 8-bit code occurs in each of red, green and blue, over the
// pixels that the guard lets through. Counts are exact, so whatever is
// derived from them does not depend on how the pixels were split into rows,
// bands or threads.
#ifndef KIV_CHANNELHISTOGRAM_H
#define KIV_CHANNELHISTOGRAM_H

#include <cstddef>
#include <cstdint>

namespace kiv {

struct PixelGuard;

// The codes that a guard lets through: low < code < high, or all of them.
struct CodeRange {
  unsigned first;
  unsigned span;  // 0: none
};
CodeRange GuardRange(const PixelGuard& guard);

class ChannelHistogram {
 public:
  ChannelHistogram();

  // `count` pixels from `row` on, `step` bytes apart, red, green and blue at
  // the byte offsets `offsets` of a pixel. A pixel counts when each of its
  // channels lies in `range`.
  void AddPixels(const unsigned char* row, std::size_t count, std::size_t step,
                 const unsigned offsets[3], CodeRange range);
  void Merge(const ChannelHistogram& other);

  // Pixels of channel `channel` (0 red, 1 green, 2 blue) with `code`.
  std::uint64_t Count(int channel, unsigned code) const;
  // Every pixel seen, and those counted.
  std::uint64_t Pixels() const { return m_pixels; }
  std::uint64_t Counted() const { return m_counted; }

 private:
  // Fills m_counts from the lanes and empties them.
  void Flush();

  // The lanes take the increments of neighbouring pixels apart, so that a run
  // of one value does not wait on its own last store; 32 bits each, flushed
  // into the totals long before they could wrap.
  static const int kLanes = 4;
  std::uint32_t m_lanes[kLanes][3][256];
  std::uint64_t m_counts[3][256];
  std::uint64_t m_pending;
  std::uint64_t m_pixels;
  std::uint64_t m_counted;
};

}  // namespace kiv

#endif
