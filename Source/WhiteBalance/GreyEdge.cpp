/*
 * Computes the grey-edge statistic as a stream, holding only a few rows at a time. Start sizes the
 * buffers and resets the sums, then AddRow must be called once per row from the top down, and
 * Light reads the result. Inside AddRow a row is linearised, marked for guarded pixels and
 * smoothed across; BlurRow and GradientRow then run as far as the rows received allow. The row
 * buffers are rings indexed by row number modulo their size, so a row must be used before a later
 * one overwrites it.
 */
#include "GreyEdge.h"

#include <cmath>
#include <new>

#include "SrgbCurve.h"

namespace kiv {

namespace {

template <typename T>
std::unique_ptr<T[]> Allocate(std::size_t count) {
  // Null means only that memory ran out: a count of zero still asks for one element, and nothrow
  // keeps the failure out of exceptions. The elements start uninitialised.
  return std::unique_ptr<T[]>(new (std::nothrow) T[count == 0 ? 1 : count]);
}

// x^n for a small whole n.
double Power(double x, int n) {
  // Squares x once per bit of n and multiplies in the powers whose bit is set: for n = 5 that is
  // x, then x^4.
  double result = 1;
  for (; n > 0; n >>= 1, x *= x)
    if (n & 1) result *= x;
  return result;
}

}  // namespace

GreyEdgeStats::GreyEdgeStats() {}

bool GreyEdgeStats::Start(unsigned width, unsigned height, double sigma, double p,
                          CodeRange range) {
  m_width = width;
  m_height = height;
  // For sigma 1.5 the radius is 5, giving 11 smoothed rows. The guard ring has two more, 13,
  // because a gradient also reads the blurred rows above and below its own.
  m_radius = sigma > 0 ? static_cast<unsigned>(std::ceil(3 * sigma)) : 0;
  m_radiusRows = 2 * m_radius + 1;
  m_guardRows = 2 * m_radius + 3;
  m_p = p;
  const double half = p / 2;
  // p = 6 gives 3 and takes the product path; p = 5 gives 2.5, which is stored as 0 and selects
  // pow.
  m_integerHalfP = half == std::floor(half) ? static_cast<int>(half) : 0;
  m_range = range;
  m_rowsIn = m_rowsBlurred = m_rowsDone = 0;
  m_sums[0] = m_sums[1] = m_sums[2] = 0;
  m_counted = 0;

  m_kernel = Allocate<float>(m_radiusRows);
  m_linear = Allocate<float>(std::size_t(3) * width);
  m_smoothed = Allocate<float>(std::size_t(3) * width * m_radiusRows);
  m_blurred = Allocate<float>(std::size_t(3) * width * 3);
  m_guarded = Allocate<unsigned char>(std::size_t(width) * m_guardRows);
  m_reach = Allocate<unsigned char>(width);
  m_prefix = Allocate<std::uint32_t>(std::size_t(width) + 1);
  if (!m_kernel || !m_linear || !m_smoothed || !m_blurred || !m_guarded || !m_reach || !m_prefix)
    return false;

  // The Gaussian sampled at whole pixels and made to sum to 1.
  double weights[64];
  double total = 0;
  for (unsigned i = 0; i < m_radiusRows; ++i) {
    const double d = static_cast<double>(i) - m_radius;
    weights[i] = sigma > 0 ? std::exp(-d * d / (2 * sigma * sigma)) : 1;
    total += weights[i];
  }
  // Dividing by the total keeps a flat area at its own value after smoothing.
  for (unsigned i = 0; i < m_radiusRows; ++i) m_kernel[i] = static_cast<float>(weights[i] / total);
  return true;
}

// Rows beyond the picture repeat its first or last row: with height 100, row -2 becomes 0 and row
// 101 becomes 99.
unsigned GreyEdgeStats::Clamp(long y) const {
  return y < 0 ? 0 : y >= static_cast<long>(m_height) ? m_height - 1 : static_cast<unsigned>(y);
}

void GreyEdgeStats::AddRow(const unsigned char* row, const unsigned offsets[3]) {
  const double* table = SrgbLinearTable();
  const unsigned w = m_width;
  const long r = static_cast<long>(m_radius);
  float* linear = m_linear.get();
  // Linear light, and whether each pixel is left out.
  std::uint32_t* prefix = m_prefix.get();
  // prefix[x] is the number of left-out pixels in columns before x, so the difference of two
  // entries tells whether a span holds one, at the same cost for any radius.
  prefix[0] = 0;
  for (unsigned x = 0; x < w; ++x) {
    const unsigned char* pixel = row + std::size_t(x) * 3;
    bool out = false;
    for (int c = 0; c < 3; ++c) {
      const unsigned code = pixel[offsets[c]];
      linear[std::size_t(c) * w + x] = static_cast<float>(table[code]);
      out = out || code - m_range.first >= m_range.span;
    }
    prefix[x + 1] = prefix[x] + (out ? 1 : 0);
  }
  // A pixel is out of reach of the guard when no left-out pixel lies within
  // radius + 1 columns of it.
  unsigned char* guarded = Guarded(m_rowsIn);
  const long reach = r + 1;
  for (unsigned x = 0; x < w; ++x) {
    // The end is exclusive: with radius 2, column 10 covers columns 7 to 13, so from is 7 and to
    // is 14.
    const long from = static_cast<long>(x) - reach, to = static_cast<long>(x) + reach + 1;
    const unsigned a = from < 0 ? 0 : static_cast<unsigned>(from);
    const unsigned b = to > static_cast<long>(w) ? w : static_cast<unsigned>(to);
    guarded[x] = prefix[b] != prefix[a];
  }
  // Smoothed across, edges repeated.
  float* smoothed = Smoothed(m_rowsIn);
  const float* k = m_kernel.get();
  for (int c = 0; c < 3; ++c) {
    const float* in = linear + std::size_t(c) * w;
    float* out = smoothed + std::size_t(c) * w;
    for (unsigned x = 0; x < w; ++x) {
      float sum = 0;
      // Away from the sides the whole kernel fits and no index needs clamping; the other branch
      // clamps each index.
      if (static_cast<long>(x) >= r && static_cast<long>(x) + r < static_cast<long>(w)) {
        const float* at = in + x - r;
        for (long i = 0; i <= 2 * r; ++i) sum += k[i] * at[i];
      } else {
        for (long i = -r; i <= r; ++i) {
          long xi = static_cast<long>(x) + i;
          xi = xi < 0 ? 0 : xi >= static_cast<long>(w) ? static_cast<long>(w) - 1 : xi;
          sum += k[i + r] * in[xi];
        }
      }
      out[x] = sum;
    }
  }
  ++m_rowsIn;
  // Every row smoothed down as soon as the rows it needs are in, and the
  // gradients of every row whose neighbours are smoothed.
  while (m_rowsBlurred < m_height && m_rowsIn > Clamp(long(m_rowsBlurred) + r)) {
    BlurRow(m_rowsBlurred++);
    // Gradients have to catch up after each blurred row, not after the outer loop: the ring holds
    // three rows, and blurring row y + 2 overwrites row y - 1, which the gradient of row y reads.
    // After the last input row, clamping lets both loops run to the bottom of the picture.
    while (m_rowsDone < m_height &&
           m_rowsBlurred >= (m_rowsDone + 2 < m_height ? m_rowsDone + 2 : m_height)) {
      GradientRow(m_rowsDone++);
    }
  }
}

void GreyEdgeStats::BlurRow(unsigned y) {
  const long r = static_cast<long>(m_radius);
  const std::size_t n = std::size_t(3) * m_width;
  float* out = Blurred(y);
  for (std::size_t i = 0; i < n; ++i) out[i] = 0;
  // Near the top and bottom several offsets clamp to the same row, which then takes their combined
  // weight: with radius 2, row 0 gets three of the five weights when y is 0.
  for (long t = -r; t <= r; ++t) {
    const float weight = m_kernel[t + r];
    const float* in = Smoothed(Clamp(long(y) + t));
    for (std::size_t i = 0; i < n; ++i) out[i] += weight * in[i];
  }
}

void GreyEdgeStats::GradientRow(unsigned y) {
  const unsigned w = m_width;
  const long reach = static_cast<long>(m_radius) + 1;
  // Whether a left-out pixel lies within reach in any row around.
  unsigned char* near = m_reach.get();
  for (unsigned x = 0; x < w; ++x) near[x] = 0;
  const unsigned first = Clamp(long(y) - reach), last = Clamp(long(y) + reach);
  for (unsigned i = first; i <= last; ++i) {
    const unsigned char* guarded = Guarded(i);
    for (unsigned x = 0; x < w; ++x) near[x] |= guarded[x];
  }
  const float* above = Blurred(Clamp(long(y) - 1));
  const float* here = Blurred(y);
  const float* below = Blurred(Clamp(long(y) + 1));
  double sums[3] = {0, 0, 0};
  std::uint64_t counted = 0;
  for (unsigned x = 0; x < w; ++x) {
    if (near[x]) continue;
    // In the first and last column the pixel stands in for its missing neighbour, which matches
    // the repeated edges of the smoothing.
    const unsigned left = x > 0 ? x - 1 : 0, right = x + 1 < w ? x + 1 : w - 1;
    for (int c = 0; c < 3; ++c) {
      const std::size_t base = std::size_t(c) * w;
      const double gx = 0.5 * (double(here[base + right]) - here[base + left]);
      const double gy = 0.5 * (double(below[base + x]) - above[base + x]);
      const double square = gx * gx + gy * gy;
      // The square of the magnitude raised to p / 2 is magnitude^p, so no square root is needed;
      // for p = 6 it is square * square * square.
      sums[c] += m_integerHalfP > 0 ? Power(square, m_integerHalfP) : std::pow(square, m_p / 2);
    }
    ++counted;
  }
  for (int c = 0; c < 3; ++c) m_sums[c] += sums[c];
  m_counted += counted;
}

bool GreyEdgeStats::Light(double light[3]) const {
  // One count serves all three channels, because a pixel is skipped or summed for all of them
  // together. When it is zero, light is left unwritten.
  if (m_counted == 0) return false;
  for (int c = 0; c < 3; ++c)
    light[c] = std::pow(m_sums[c] / static_cast<double>(m_counted), 1 / m_p);
  return true;
}

}  // namespace kiv
