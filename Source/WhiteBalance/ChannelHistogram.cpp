/*
 * Turns a guard into a range of codes and tallies pixels by channel and code. AddPixels spreads
 * its increments over the 32-bit lanes, Flush moves them into the 64-bit totals, and Count adds
 * both together, so a reader gets exact numbers whether or not a flush has happened.
 */
#include "ChannelHistogram.h"

#include <cstring>

#include "AutoWhiteModel.h"

namespace kiv {

namespace {
// Flushed when this many increments may be pending in a lane at most.
const std::uint64_t kFlushAt = std::uint64_t(1) << 31;
}  // namespace

CodeRange GuardRange(const PixelGuard& guard) {
  if (!guard.enabled) return {0, 256};
  const int first = guard.low < 0 ? 0 : guard.low + 1;
  const int end = guard.high > 256 ? 256 : guard.high;
  // With low 5 and high 250 the result is first 6, span 244, so codes 6..249 pass. Limits with no
  // code between them give span 0, which no code can satisfy.
  if (end <= first) return {0, 0};
  return {static_cast<unsigned>(first), static_cast<unsigned>(end - first)};
}

ChannelHistogram::ChannelHistogram() : m_pending(0), m_pixels(0), m_counted(0) {
  std::memset(m_lanes, 0, sizeof m_lanes);
  std::memset(m_counts, 0, sizeof m_counts);
}

void ChannelHistogram::AddPixels(const unsigned char* row, std::size_t count, std::size_t step,
                                 const unsigned offsets[3], CodeRange range) {
  // Must come before the increments: the pending count assumes the worst case, in which they all
  // land on one 32-bit counter.
  if (m_pending + count >= kFlushAt) Flush();
  m_pending += count;
  m_pixels += count;
  const unsigned r = offsets[0], g = offsets[1], b = offsets[2];
  // One unsigned comparison tests both ends: with first 6, code 3 wraps to a huge number and
  // fails.
  const unsigned first = range.first, span = range.span;
  // Branch-free: every pixel costs the same, whatever the guard decides.
  auto in = [first, span](unsigned code) -> std::uint32_t { return code - first < span; };
  std::uint64_t counted = 0;
  std::size_t x = 0;
  for (; x + kLanes <= count; x += kLanes) {
    for (int lane = 0; lane < kLanes; ++lane) {
      const unsigned char* pixel = row + (x + lane) * step;
      const unsigned red = pixel[r], green = pixel[g], blue = pixel[b];
      const std::uint32_t take = in(red)&in(green)&in(blue);
      m_lanes[lane][0][red] += take;
      m_lanes[lane][1][green] += take;
      m_lanes[lane][2][blue] += take;
      counted += take;
    }
  }
  // The last one to three pixels all go to lane 0; the choice is free because readers sum the
  // lanes.
  for (; x < count; ++x) {
    const unsigned char* pixel = row + x * step;
    const unsigned red = pixel[r], green = pixel[g], blue = pixel[b];
    const std::uint32_t take = in(red)&in(green)&in(blue);
    m_lanes[0][0][red] += take;
    m_lanes[0][1][green] += take;
    m_lanes[0][2][blue] += take;
    counted += take;
  }
  m_counted += counted;
}

void ChannelHistogram::Flush() {
  for (int lane = 0; lane < kLanes; ++lane)
    for (int c = 0; c < 3; ++c)
      for (int code = 0; code < 256; ++code) m_counts[c][code] += m_lanes[lane][c][code];
  std::memset(m_lanes, 0, sizeof m_lanes);
  m_pending = 0;
}

void ChannelHistogram::Merge(const ChannelHistogram& other) {
  // Read through Count so that increments still waiting in the other's lanes are included.
  for (int c = 0; c < 3; ++c)
    for (unsigned code = 0; code < 256; ++code) m_counts[c][code] += other.Count(c, code);
  m_pixels += other.m_pixels;
  m_counted += other.m_counted;
}

std::uint64_t ChannelHistogram::Count(int channel, unsigned code) const {
  std::uint64_t count = m_counts[channel][code];
  for (int lane = 0; lane < kLanes; ++lane) count += m_lanes[lane][channel][code];
  return count;
}

}  // namespace kiv
